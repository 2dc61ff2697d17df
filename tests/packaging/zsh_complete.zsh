# Prints, sorted and without repeats, the words that zsh's completion system
# offers for a command line, with the completion functions of one directory
# on its function path. Usage: zsh -f zsh_complete.zsh DIR 'command line'
#
# An interactive zsh on a pseudo-terminal runs compinit; a wrapper around the
# compadd builtin reports each word that matches what is on the line, and a
# function run after each completion marks the end. The line is typed with a
# TAB at its end.
zmodload zsh/zpty || exit 2
zpty shell zsh -f -i
zpty -w shell "PS1= RPS1=; fpath=(${(q)1} \$fpath)"
zpty -w shell 'autoload -Uz compinit && compinit -u -D'
zpty -w shell 'compadd() { local -a m; builtin compadd -O m "$@"; (( $#m )) && print -r -- "MATCHES:${(j: :)m}"; builtin compadd "$@"; }'
zpty -w shell 'comppostfuncs=(completion-done); completion-done() { print -r -- COMPLETION-DONE; }'
zpty -w shell 'bindkey "^I" complete-word; print -r -- READY'
while zpty -r shell line; do
  [[ $line == READY* ]] && break
done
zpty -w -n shell "$2"$'\t'
words=()
while zpty -r shell line; do
  line=${line//$'\r'/}
  [[ $line == *COMPLETION-DONE* ]] && break
  [[ $line == *MATCHES:* ]] && words+=(${=line#*MATCHES:})
done
zpty -d shell
print -r -- ${(ou)words}
