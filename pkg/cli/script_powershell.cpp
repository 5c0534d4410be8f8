// The PowerShell completion script: an argument completer registered for the program's
// name that asks the program and turns its answer into completion results.
#include "pkg/cli/scripts.hpp"

namespace ombrix::cli {

namespace {

// The script is one raw literal, and its delimiter SCRIPT is needed because the text contains a
// closing parenthesis followed by a double quote, as in "$($out[$i])", which would end an
// undelimited literal. Placeholders are replaced wherever they are spelled out, in the script's
// comments as well; the splatted @passed stays, since it has no closing at-sign. The program runs
// with the active help variable set to 0 because the candidate loop has no branch for such lines
// and would offer them as names. The variable's earlier value is put back right after the call.
constexpr const char* kPowerShellTemplate =
    R"SCRIPT(# powershell completion script for @PROGRAM@ (made by "@PROGRAM@ completion powershell")

# Appends a line to the file that BASH_COMP_DEBUG_FILE names, when it is set.
function __@IDENT@_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

# Shields the characters that PowerShell would read as syntax.
function __@IDENT@_escape([string]$text) {
    return $text -replace '([ `"''$&|(){};,<>@#])', '`$1'
}

Register-ArgumentCompleter -Native -CommandName '@PROGRAM@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words up to the cursor, without their quoting; an empty word after a space.
    $elements = @($CommandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $CursorPosition })
    $program = $elements[0].Extent.Text
    $words = @()
    foreach ($element in ($elements | Select-Object -Skip 1)) {
        $text = $element.Extent.Text
        if ($element.Extent.EndOffset -gt $CursorPosition) {
            $text = $text.Substring(0, $CursorPosition - $element.Extent.StartOffset)
        } elseif ($element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $text = $element.Value
        }
        $words += $text
    }
    if ($WordToComplete -eq '') {
        $words += ''
    }
    __@IDENT@_debug "========= completion of @PROGRAM@ ========="
    __@IDENT@_debug "words: $words, word to complete: '$WordToComplete'"

    # Before 7.3 PowerShell drops empty arguments of native commands unless quoted.
    $passed = $words
    if ($PSVersionTable.PSVersion -lt [version]'7.3.0') {
        $passed = @($words | ForEach-Object { if ($_ -eq '') { '""' } else { $_ } })
    }

    # Active help has no place in PowerShell's menu.
    $savedActiveHelp = $env:@ACTIVE_HELP@
    $env:@ACTIVE_HELP@ = 0
    $out = @(& $program @REQUEST@ @passed 2>$null)
    $env:@ACTIVE_HELP@ = $savedActiveHelp

    # The last line that begins with ":" carries the directive; the others are candidates.
    $last = -1
    for ($i = 0; $i -lt $out.Count; $i++) {
        if ("$($out[$i])".StartsWith(':')) { $last = $i }
    }
    $directive = 0
    if ($last -ge 0) {
        if (-not [int]::TryParse("$($out[$last])".Substring(1), [ref]$directive)) { $directive = 0 }
    }
    __@IDENT@_debug "directive: $directive"
    if ($directive -band 1) {
        return
    }

    # For "--flag=value" only the value is completed; the flag goes back in front.
    $current = $words[$words.Count - 1]
    $head = ''
    $value = $current
    if ($current -match '^(-[^=]*=)(.*)$') {
        $head = $Matches[1]
        $value = $Matches[2]
    }

    $candidates = @()
    for ($i = 0; $i -lt $out.Count; $i++) {
        if ($i -eq $last -or "$($out[$i])" -eq '') { continue }
        $name, $description = "$($out[$i])" -split "`t", 2
        if ($name -like "$([WildcardPattern]::Escape($value))*") {
            $candidates += [pscustomobject]@{ Name = $name; Description = $description }
        }
    }

    if ($directive -band 8) {
        # The candidates are extensions: files with those, and directories to walk into.
        $extensions = @($candidates | ForEach-Object { $_.Name })
        $candidates = @(Get-ChildItem -Path "$value*" -ErrorAction SilentlyContinue |
            Where-Object { $_.PSIsContainer -or $extensions -contains $_.Extension.TrimStart('.') } |
            ForEach-Object { [pscustomobject]@{ Name = $_.Name; Description = '' } })
    } elseif ($directive -band 16) {
        # Directory names only; a single candidate names the directory to look in.
        $base = '.'
        if ($candidates.Count -eq 1) { $base = $candidates[0].Name }
        $candidates = @(Get-ChildItem -Directory -Path (Join-Path $base "$value*") -ErrorAction SilentlyContinue |
            ForEach-Object { [pscustomobject]@{ Name = $_.Name; Description = '' } })
    }

    if ($candidates.Count -eq 0) {
        if ($directive -band 4) {
            # Offer the word as it stands, so PowerShell does not fall back to file names.
            if ($WordToComplete -ne '') {
                [System.Management.Automation.CompletionResult]::new($WordToComplete, $WordToComplete, 'ParameterValue', $WordToComplete)
            }
        }
        return
    }
    if (-not ($directive -band 32)) {
        $candidates = @($candidates | Sort-Object -Property Name)
    }
    foreach ($candidate in $candidates) {
        $tip = $candidate.Description
        if (-not $tip) { $tip = $candidate.Name }
        [System.Management.Automation.CompletionResult]::new(
            $head + (__@IDENT@_escape $candidate.Name), $candidate.Name, 'ParameterValue', $tip)
    }
}
)SCRIPT";

}  // namespace

// The script reads the answer in a fixed order: directive, error stop, candidate filter, then the
// file and directory bits. With the directive line ":36", bits 32 and 4 are set: candidates keep
// the program's order, and if none is left the typed word itself is returned. A directive that
// does not parse as a number counts as 0. For "--path=sr" the head is "--path=" and the value
// "sr"; names are matched against "sr" without regard to case, and the head goes before the
// escaped name in the inserted text.
std::string PowerShellScript(const std::string& program, bool descriptions) {
  // For "my-tool" the completer is registered as my-tool, while the helper functions are named
  // __my_tool_debug and __my_tool_escape. The descriptions choice changes nothing but the request
  // word: the script splits a line at its first tab, and where there is no tab the tooltip falls
  // back to the name. The template is copied into a by-value parameter, so the constant can be
  // filled again for another program.
  return FillTemplate(kPowerShellTemplate, program, descriptions);
}

}  // namespace ombrix::cli
