// The fish completion script: "complete -c PROGRAM" entries whose condition asks the
// program once per completion attempt and keeps the answer until the next attempt.
#include "pkg/cli/scripts.hpp"

namespace ombrix::cli {

namespace {

// The conditions of both offering entries call _offer, so _ask remembers the line it last asked
// about and returns at once when it is unchanged; otherwise one attempt would run the program
// repeatedly. _forget clears that memory and returns 1, so its own entry offers nothing. With bit
// 1 set, _offer succeeds with an empty list, which keeps file names away; with no candidates and
// neither bit 1 nor bit 4 it fails, and fish completes file names. For "--name=sr" the head is
// "--name=" and the value "sr", so candidate "srv" is offered as "--name=srv". If it is alone and
// bit 2 is set, "--name=srv." joins it.
constexpr const char* kFishTemplate =
    R"SCRIPT(# fish completion script for @PROGRAM@ (made by "@PROGRAM@ completion fish")

# Appends a line to the file that BASH_COMP_DEBUG_FILE names, when it is set.
function __@IDENT@_debug
    if test -n "$BASH_COMP_DEBUG_FILE"
        echo "$argv" >> "$BASH_COMP_DEBUG_FILE"
    end
end

# Forgets the last answer; fish checks this entry first in every attempt.
function __@IDENT@_forget
    set -e __@IDENT@_asked
    return 1
end

# Asks the program about the line up to the cursor and keeps the answer in
# __@IDENT@_candidates and __@IDENT@_directive.
function __@IDENT@_ask
    set -l line (commandline -cp)
    if set -q __@IDENT@_asked; and test "$__@IDENT@_asked" = "$line"
        return 0
    end
    set -g __@IDENT@_asked $line
    set -g __@IDENT@_candidates
    set -g __@IDENT@_directive 0

    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    if set -l unquoted (string unescape -- $current 2>/dev/null)
        set current "$unquoted"
    end
    set -l program (string replace -r '^~(?=/|$)' -- $HOME $tokens[1])
    set -e tokens[1]
    __@IDENT@_debug "========= completion of @PROGRAM@ ========="
    __@IDENT@_debug "words: $tokens, current: '$current'"

    # Active help has no place in fish's menu.
    set -lx @ACTIVE_HELP@ 0
    set -l out ($program @REQUEST@ $tokens "$current" 2>/dev/null)

    # The last line that begins with ":" carries the directive; the others are candidates.
    set -l last 0
    for i in (seq (count $out))
        if string match -q -- ':*' $out[$i]
            set last $i
        end
    end
    set -l directive 0
    if test $last -gt 0
        set directive (string sub -s 2 -- $out[$last])
        string match -qr '^[0-9]+$' -- $directive; or set directive 0
    end
    set -g __@IDENT@_directive $directive
    __@IDENT@_debug "directive: $directive"
    if test (math "bitand($directive, 1)") -ne 0
        return 0
    end

    # For "--flag=value" only the value is completed; the flag goes back in front.
    set -l head ''
    set -l value $current
    if string match -qr -- '^-[^=]*=' $current
        set head (string replace -r -- '=.*' '=' $current)
        set value (string replace -r -- '^[^=]*=' '' $current)
    end

    set -l candidates
    for i in (seq (count $out))
        test $i -eq $last; and continue
        test -z "$out[$i]"; and continue
        set -l name (string split -m 1 \t -- $out[$i])[1]
        if test (string sub -l (string length -- "$value") -- "$name") = "$value"
            set -a candidates "$head$out[$i]"
        end
    end

    if test (math "bitand($directive, 8)") -ne 0
        # The candidates are extensions: files with those, and directories to walk into.
        set -l exts
        for entry in $candidates
            set -a exts (string split -m 1 \t -- (string replace -- "$head" '' $entry))[1]
        end
        set candidates
        for file in $value*
            if test -d $file
                set -a candidates "$head$file/"
                continue
            end
            for ext in $exts
                if string match -q -- "*.$ext" $file
                    set -a candidates "$head$file"
                    break
                end
            end
        end
    else if test (math "bitand($directive, 16)") -ne 0
        # Directory names only; a single candidate names the directory to look in.
        set -l here $PWD
        if test (count $candidates) -eq 1
            set -l dir (string split -m 1 \t -- (string replace -- "$head" '' $candidates[1]))[1]
            set candidates
            if builtin cd -- $dir 2>/dev/null
                set candidates (__fish_complete_directories "$value")
                builtin cd -- $here
            end
        else
            set candidates (__fish_complete_directories "$value")
        end
        set candidates "$head"$candidates
    else if test (math "bitand($directive, 2)") -ne 0; and test (count $candidates) -eq 1
        # fish puts a space after a lone candidate unless it ends in a separator; a second
        # candidate one character longer keeps the cursor at the shared prefix.
        set -l name (string split -m 1 \t -- $candidates[1])[1]
        if not string match -qr -- '[/=@:.,-]$' $name
            set -a candidates "$name."
        end
    end
    set -g __@IDENT@_candidates $candidates
    return 0
end

# True when fish is to show our candidates instead of file names.
function __@IDENT@_offer
    __@IDENT@_ask
    set -l directive $__@IDENT@_directive
    if test (math "bitand($directive, 1)") -ne 0
        return 0
    end
    if test (count $__@IDENT@_candidates) -gt 0
        return 0
    end
    test (math "bitand($directive, 4)") -ne 0
end

function __@IDENT@_keeps_order
    test (math "bitand($__@IDENT@_directive, 32)") -ne 0
end

complete -c @PROGRAM@ -e
complete -c @PROGRAM@ -f -n '__@IDENT@_offer; and not __@IDENT@_keeps_order' -a '$__@IDENT@_candidates'
complete -c @PROGRAM@ -f -k -n '__@IDENT@_offer; and __@IDENT@_keeps_order' -a '$__@IDENT@_candidates'
complete -c @PROGRAM@ -n '__@IDENT@_forget'
)SCRIPT";

}  // namespace

// Uses the same FillTemplate as the bash script, but this template also carries the @ACTIVE_HELP@
// marker, as the name of a variable set to 0 for the request. No column layout is needed here:
// fish itself reads what follows a tab in a candidate as its description, so the lines are kept
// whole and only the part before the tab is compared with the typed value. The script erases the
// program's earlier completions before adding its own entries, so loading it again does not pile
// them up.
std::string FishScript(const std::string& program, bool descriptions) {
  return FillTemplate(kFishTemplate, program, descriptions);
}

}  // namespace ombrix::cli
