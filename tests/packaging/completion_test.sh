#!/bin/bash
# The installed shell completions, loaded the way each shell finds them:
# bash through bash-completion's loader (by the command's name under
# XDG_DATA_DIRS), zsh through compinit on its function path, fish through
# its vendor directory, and each asked for the completions of a table of
# command lines. zsh and fish are checked when installed.
source "$(dirname "$0")/common.sh"
need cmake bash

stage=$scratch/stage
install_into "$stage" /usr
share=$stage/usr/share
bin=$stage/usr/bin
all_flags="--app-name --help --server --token --version -h -v"

# Each case: the expected completions, "|", then the command line's words;
# the last word is the one being completed ("" when the cursor follows a
# blank). bash splits "--server=x" into "--server", "=" and "x".
bash_cases=$(cat <<EOF
$all_flags|vardel-agent ""
$all_flags|vardel-agent -
--server|vardel-agent --s
--app-name|vardel-agent --token x --a
--version|vardel-agent --app-name = Foo --v
|vardel-agent --server ""
|vardel-agent --token ""
|vardel-agent --app-name -
|vardel-agent --server =
|vardel-agent --server = ""
|vardel-agent foo
|vardel-agent -- -
|vardel-agent -- ""
EOF
)
if [[ -f /usr/share/bash-completion/bash_completion ]]; then
  load='source /usr/share/bash-completion/bash_completion && __load_completion vardel-agent'
else
  echo "bash-completion is not installed: sourcing the completion file itself"
  load='source "$XDG_DATA_DIRS/bash-completion/completions/vardel-agent"'
fi
bash_out=$(XDG_DATA_DIRS=$share CASES=$bash_cases bash --norc --noprofile -c "$load"'
  spec=$(complete -p vardel-agent) || { echo "no completion registered for vardel-agent"; exit; }
  [[ $spec == "complete -F _vardel_agent vardel-agent" ]] || echo "registered as: $spec"
  while IFS="|" read -r want line; do
    eval "COMP_WORDS=($line)"
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMPREPLY=()
    _vardel_agent vardel-agent "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got="${COMPREPLY[*]}"
    [[ $got == "$want" ]] || echo "[$line]: got [$got], want [$want]"
  done <<<"$CASES"' 2>&1) || fail "bash exited with an error: $bash_out"
[[ -z $bash_out ]] || fail "bash completion:"$'\n'"$bash_out"

mkdir -p "$scratch/cwd"
touch "$scratch/cwd/x-file"  # file names must not be offered

if command -v zsh >/dev/null; then
  zsh_dir=$(dirname "$(find "$share/zsh" -name _vardel-agent)")
  while IFS="|" read -r want line; do
    got=$(cd "$scratch/cwd" && timeout 20 zsh -f "$here/zsh_complete.zsh" "$zsh_dir" "$line" 2>&1) ||
      fail "zsh exited with an error on [$line]: $got"
    [[ $got == "$want" ]] || fail "zsh [$line]: got [$got], want [$want]"
  done <<EOF
--app-name --help --server --token --version|vardel-agent --
--app-name --help --server --token --version -h -v|vardel-agent -
--server|vardel-agent --se
--app-name --help --token --version|vardel-agent --server x --
|vardel-agent --server 
|vardel-agent x
|vardel-agent -- 
EOF
else
  echo "zsh is not installed: its completion is not checked"
fi

if command -v fish >/dev/null; then
  mkdir -p "$scratch/home"
  fish_complete() {  # command line; prints the completed words
    (cd "$scratch/cwd" && HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config \
      XDG_DATA_HOME=$scratch/home/.local/share XDG_DATA_DIRS=$share PATH=$bin:$PATH \
      fish -c 'complete -C $argv[1]' "$1") | cut -f1 | tr '\n' ' ' | sed 's/ $//'
  }
  while IFS="|" read -r want line; do
    got=$(fish_complete "$line") || fail "fish exited with an error on [$line]"
    [[ $got == "$want" ]] || fail "fish [$line]: got [$got], want [$want]"
  done <<EOF
--app-name --help --server --token --version|vardel-agent --
-h -v --app-name --help --server --token --version|vardel-agent -
--server|vardel-agent --se
|vardel-agent --server 
|vardel-agent 
|vardel-agent -- 
EOF
else
  echo "fish is not installed: its completion is not checked"
fi

finish
