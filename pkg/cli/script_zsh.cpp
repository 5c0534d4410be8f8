// The zsh completion script: a completion function for zsh's completion system. Loaded with
// "source", its compdef line binds it; placed in the function path as _PROGRAM, zsh
// autoloads it and the last lines run it.
#include "pkg/cli/scripts.hpp"

namespace ombrix::cli {

namespace {

// The literal opens directly with #compdef, with no line break before it, because zsh's compinit
// looks for that tag on the first line of a file in the function path. The words are unquoted and
// then quoted again with (qq) before eval, so it's becomes 'it'\''s' and reaches the program as
// one argument; an empty current word goes over as ''. Array indexes start at 1 here, so last=0
// stands for an answer without a directive line.
constexpr const char* kZshTemplate = R"SCRIPT(#compdef @PROGRAM@
compdef _@IDENT@ @PROGRAM@

# zsh completion script for @PROGRAM@ (made by "@PROGRAM@ completion zsh")

# Appends a line to the file that BASH_COMP_DEBUG_FILE names, when it is set.
__@IDENT@_debug() {
    local file=${BASH_COMP_DEBUG_FILE:-}
    if [[ -n $file ]]; then
        print -r -- "$*" >> "$file"
    fi
}

_@IDENT@() {
    local cur=$PREFIX program=${words[1]} request arg out line directive=0 last=0 i
    local -a args lines candidates activehelp described globs
    local tab=$'\t'

    __@IDENT@_debug "========= completion of @PROGRAM@ ========="
    __@IDENT@_debug "words: ${words[*]}, current: ${CURRENT}, prefix: '${cur}'"

    # The words before the cursor go over without their quoting and without being expanded;
    # a plain program word goes to the shell as typed, so aliases and "~" work.
    args=("${(@Q)words[2,CURRENT-1]}" "${(Q)cur}")
    if [[ $program =~ '^[[:alnum:]_./~+-]+$' ]]; then
        request="$program @REQUEST@"
    else
        request="${(q)${(Q)program}} @REQUEST@"
    fi
    for arg in "${args[@]}"; do
        request+=" ${(qq)arg}"
    done
    __@IDENT@_debug "request: ${request}"
    out=$(eval "$request" 2>/dev/null)

    # The last line that begins with ":" carries the directive; the others are candidates.
    lines=("${(@f)out}")
    for (( i = 1; i <= ${#lines}; i++ )); do
        [[ ${lines[i]} == :* ]] && last=$i
    done
    if (( last > 0 )); then
        directive=${lines[last]#:}
        [[ $directive == <-> ]] || directive=0
    fi
    for (( i = 1; i <= ${#lines}; i++ )); do
        line=${lines[i]}
        (( i == last )) && continue
        [[ -z $line ]] && continue
        if [[ $line == "_activeHelp_ "* ]]; then
            activehelp+=("${line#_activeHelp_ }")
        else
            candidates+=("$line")
        fi
    done
    __@IDENT@_debug "directive: ${directive}, candidates: ${#candidates}"

    for line in "${activehelp[@]}"; do
        compadd -x "$line"
    done

    if (( directive & 1 )); then
        __@IDENT@_debug "the program reported an error: nothing to offer"
        return 1
    fi

    # For "--flag=value" only the value is completed.
    if [[ $cur == -*=* ]]; then
        IPREFIX+="${cur%%=*}="
        PREFIX=${PREFIX#*=}
    fi

    if (( directive & 8 )); then
        # The candidates are extensions: files with those, and directories to walk into.
        for line in "${candidates[@]}"; do
            globs+=("*.${line%%$tab*}")
        done
        _files -g "(${(j:|:)globs})"
        return
    fi
    if (( directive & 16 )); then
        # Directory names only; a single candidate names the directory to look in.
        if (( ${#candidates} == 1 )); then
            _files -W "${candidates[1]%%$tab*}" -/
        else
            _files -/
        fi
        return
    fi

    # "name:description" pairs; a colon inside a name is escaped.
    for line in "${candidates[@]}"; do
        arg=${line%%$tab*}
        [[ $arg == "$PREFIX"* ]] || continue
        arg=${arg//:/\\:}
        if [[ $line == *$tab* ]]; then
            described+=("${arg}:${line#*$tab}")
        else
            described+=("$arg")
        fi
    done

    local -a order space
    (( directive & 32 )) && order=(-V)
    (( directive & 2 )) && space=(-S '')
    if (( ${#described} > 0 )) && _describe "${order[@]}" 'completions' described "${space[@]}"; then
        return 0
    fi
    if (( directive & 4 )); then
        __@IDENT@_debug "no candidates and no file names"
        return 1
    fi
    # Nothing from the program: file names.
    _files
}

# Autoloaded from the function path, this file is the body of _@IDENT@: run it now.
if [[ ${funcstack[1]-} == _@IDENT@ ]]; then
    _@IDENT@ "$@"
fi
)SCRIPT";

}  // namespace

// The function tests the directive bits in order: 1 ends it with a failure once active help has
// been shown, 8 and 16 hand over to _files, and what remains is the candidate list, where 32 adds
// -V and 2 adds an empty -S suffix. Bit 4 matters when the list added nothing: it keeps file names
// from being offered. For "--path=sr" the part "--path=" moves into IPREFIX and PREFIX becomes
// "sr", so names are compared with the value alone.
std::string ZshScript(const std::string& program, bool descriptions) {
  // A candidate line made of host:80, a tab and a description becomes host\:80:description,
  // because _describe splits at the first unescaped colon. A line without a tab gives the name
  // alone, so the same template serves both values of descriptions.
  return FillTemplate(kZshTemplate, program, descriptions);
}

}  // namespace ombrix::cli
