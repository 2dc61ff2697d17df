# fish completion for vardel-agent: its five flags; values and positional
# arguments are not completed.
complete -c vardel-agent -f
complete -c vardel-agent -l app-name -x -d 'application name shown on notifications'
complete -c vardel-agent -s h -l help -d 'help for vardel-agent'
complete -c vardel-agent -l server -x -d 'Vardel server base URL (or VARDEL_SERVER)'
complete -c vardel-agent -l token -x -d 'agent API token (or VARDEL_TOKEN)'
complete -c vardel-agent -s v -l version -d 'version for vardel-agent'
