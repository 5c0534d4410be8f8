// The bash completion script. It works with the bash-completion package (its word
// splitting) and without it (a small splitter of its own), and falls back to file names
// through "complete -o default".
#include "pkg/cli/scripts.hpp"

namespace ombrix::cli {

namespace {

// The SCRIPT delimiter is needed because the text contains )", which would end a plain raw string.
// The request is one string run by eval, so each argument is first unquoted and then quoted again
// with %q; without the second step its spaces and "$" would be read by the shell. In the answer,
// bit 1 ends with no offers, 2 drops the space after a match, 4 stops the fallback to file names,
// 8 and 16 complete files by extension and directories, and 32 keeps the order. For the word
// "--name=a:b" the value is "a:b" and the head "a:", so candidate "a:bc" is returned as "bc".
constexpr const char* kBashTemplate =
    R"SCRIPT(# bash completion script for @PROGRAM@ (made by "@PROGRAM@ completion bash")

# Appends a line to the file that BASH_COMP_DEBUG_FILE names, when it is set.
__@IDENT@_debug() {
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        printf '%s\n' "$*" >> "$BASH_COMP_DEBUG_FILE"
    fi
}

# Prints a word without the shell's quoting, expanding nothing but a leading "~".
__@IDENT@_unquote() {
    local word=$1 out= quote= c i
    for (( i = 0; i < ${#word}; i++ )); do
        c=${word:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=; else out+=$c; fi
        elif [[ $quote == '"' ]]; then
            if [[ $c == '"' ]]; then
                quote=
            elif [[ $c == '\' && ${word:i+1:1} == [\"\\\$\`] ]]; then
                out+=${word:i+1:1}
                (( i++ ))
            else
                out+=$c
            fi
        else
            case $c in
                "'" | '"') quote=$c ;;
                '\') out+=${word:i+1:1}; (( i++ )) ;;
                *) out+=$c ;;
            esac
        fi
    done
    if [[ $word == '~' || $word == '~/'* ]]; then
        out=$HOME${out:1}
    fi
    printf '%s' "$out"
}

# Sets words, cword and cur from the line up to the cursor, keeping "--flag=value" and
# "a:b" whole where the shell split them at "=" and ":".
__@IDENT@_get_words() {
    local i word gap=0 glue=0
    words=()
    cword=0
    if [[ -z ${COMP_LINE-} ]]; then
        # Without the line only the words are known: glue "=" and ":" to their neighbours.
        for (( i = 0; i <= COMP_CWORD; i++ )); do
            word=${COMP_WORDS[i]-}
            if (( i > 0 )) && [[ $word =~ ^[=:]+$ || $glue == 1 ]]; then
                words[cword]+=$word
            else
                words+=("$word")
                cword=$(( ${#words[@]} - 1 ))
            fi
            glue=0
            [[ $word =~ ^[=:]+$ ]] && glue=1
        done
        cur=${words[cword]}
        return
    fi
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
        return
    fi
    local line=${COMP_LINE:0:COMP_POINT} pos=0
    for (( i = 0; i <= COMP_CWORD; i++ )); do
        gap=0
        while [[ ${line:pos:1} == [[:space:]] ]]; do
            (( pos++ ))
            gap=1
        done
        if (( i == COMP_CWORD )); then
            word=${line:pos}
        else
            word=${COMP_WORDS[i]-}
            (( pos += ${#word} ))
        fi
        if (( i > 0 && gap == 0 )); then
            words[cword]+=$word
        else
            words+=("$word")
            cword=$(( ${#words[@]} - 1 ))
        fi
    done
    cur=${words[cword]}
}

# Lays the candidates out as "name  (description)" in one column, cut to the terminal.
__@IDENT@_describe() {
    local tab=$'\t' width=${COLUMNS:-80} longest=0 entry name desc room i
    for entry in "${COMPREPLY[@]}"; do
        name=${entry%%"$tab"*}
        (( ${#name} > longest )) && longest=${#name}
    done
    for i in "${!COMPREPLY[@]}"; do
        entry=${COMPREPLY[i]}
        name=${entry%%"$tab"*}
        desc=
        [[ $entry == *"$tab"* ]] && desc=${entry#*"$tab"}
        if [[ -z $desc ]]; then
            COMPREPLY[i]=$name
            continue
        fi
        room=$(( width - longest - 5 ))
        if (( room < 2 )); then
            COMPREPLY[i]=$name
            continue
        fi
        if (( ${#desc} > room )); then
            desc="${desc:0:room-1}…"
        fi
        printf -v 'COMPREPLY[i]' '%-*s  (%s)' "$longest" "$name" "$desc"
    done
}

__start_@IDENT@() {
    local cur words cword
    COMPREPLY=()
    __@IDENT@_get_words

    __@IDENT@_debug "========= completion of @PROGRAM@ ========="
    __@IDENT@_debug "line: '${COMP_LINE}', point: ${COMP_POINT}, word under the cursor: '${cur}'"

    # A plain program word goes to the shell as typed, so aliases and "~" work; the other
    # words are passed without their quoting and without being expanded.
    local program=${words[0]} plain='^[[:alnum:]_./~+-]+$' request arg i args=()
    for (( i = 1; i < cword; i++ )); do
        args+=("$(__@IDENT@_unquote "${words[i]}")")
    done
    args+=("$(__@IDENT@_unquote "$cur")")
    if [[ $program =~ $plain ]]; then
        request="$program @REQUEST@"
    else
        request="$(printf '%q' "$(__@IDENT@_unquote "$program")") @REQUEST@"
    fi
    for arg in "${args[@]}"; do
        request+=" $(printf '%q' "$arg")"
    done
    __@IDENT@_debug "request: ${request}"

    local out
    out=$(eval "$request" 2>/dev/null)

    # The last line that begins with ":" carries the directive; the others are candidates.
    local lines=() line directive=0 last=-1 candidates=() activehelp=()
    mapfile -t lines <<< "$out"
    for i in "${!lines[@]}"; do
        [[ ${lines[i]} == :* ]] && last=$i
    done
    if (( last >= 0 )); then
        directive=${lines[last]:1}
        [[ $directive =~ ^[0-9]+$ ]] || directive=0
    fi
    for i in "${!lines[@]}"; do
        line=${lines[i]}
        (( i == last )) && continue
        [[ -z $line ]] && continue
        if [[ $line == "_activeHelp_ "* ]]; then
            activehelp+=("${line#_activeHelp_ }")
        else
            candidates+=("$line")
        fi
    done
    __@IDENT@_debug "directive: ${directive}, candidates: ${#candidates[@]}"

    if (( ${#activehelp[@]} > 0 )); then
        printf '\n%s' "${activehelp[@]}" >&2
        printf '\n' >&2
    fi

    if (( directive & 1 )); then
        __@IDENT@_debug "the program reported an error: nothing to offer"
        compopt +o default 2>/dev/null
        return
    fi
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    (( directive & 32 )) && compopt -o nosort 2>/dev/null

    # The part of the word that is completed: a flag's value after "=".
    local value=${args[${#args[@]}-1]}
    [[ $value == -*=* ]] && value=${value#*=}

    local tab=$'\t' entry
    if (( directive & 8 )); then
        # The candidates are extensions: files with those, and directories to walk into.
        local pattern= saved
        for entry in "${candidates[@]}"; do
            pattern+="${pattern:+|}*.${entry%%"$tab"*}"
        done
        compopt -o filenames 2>/dev/null
        saved=$(shopt -p extglob)
        shopt -s extglob
        mapfile -t COMPREPLY < <(compgen -f -X "!@($pattern)" -- "$value"; compgen -d -- "$value")
        eval "$saved"
        return
    fi
    if (( directive & 16 )); then
        # Directory names only; a single candidate names the directory to look in.
        compopt -o filenames 2>/dev/null
        if (( ${#candidates[@]} == 1 )); then
            local dir=${candidates[0]%%"$tab"*}
            mapfile -t COMPREPLY < <(cd -- "$dir" 2>/dev/null && compgen -d -- "$value")
        else
            mapfile -t COMPREPLY < <(compgen -d -- "$value")
        fi
        return
    fi

    for entry in "${candidates[@]}"; do
        [[ ${entry%%"$tab"*} == "$value"* ]] && COMPREPLY+=("$entry")
    done

    # The shell replaces only what follows the last "=" or ":" of the word.
    local head=${value%"${value##*[=:]}"}
    if [[ -n $head ]]; then
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]#"$head"}
        done
    fi

    if (( ${#COMPREPLY[@]} == 0 )); then
        if (( directive & 4 )); then
            compopt +o default 2>/dev/null
        fi
        # Otherwise "-o default" falls back to file names.
        return
    fi
    if (( ${#COMPREPLY[@]} == 1 )); then
        COMPREPLY[0]=${COMPREPLY[0]%%"$tab"*}
    else
        __@IDENT@_describe
    fi
}

if [[ $(type -t compopt) == builtin ]]; then
    complete -o default -F __start_@IDENT@ @PROGRAM@
else
    complete -o default -o nospace -F __start_@IDENT@ @PROGRAM@
fi
)SCRIPT";

}  // namespace

// Both settings of descriptions go through the same template, and the script copes with candidates
// with or without a tab and description. When several remain, __@IDENT@_describe pads the names to
// the longest and cuts the descriptions: with 80 columns and a longest name of 10, room is 80 - 10
// - 5 = 65, so a description of 70 characters becomes its first 64 and an ellipsis. Below 2
// columns of room only the names stay. A lone candidate loses its description, because the shell
// would insert that text into the command line.
std::string BashScript(const std::string& program, bool descriptions) {
  return FillTemplate(kBashTemplate, program, descriptions);
}

}  // namespace ombrix::cli
