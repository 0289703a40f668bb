// Writes what the build makes of hlsadjust's option table: its manual page,
// its bash and zsh completions, and the command-line reference of the
// README. Usage: hlsadjust_docs man|bash|zsh|markdown
#include <stdio.h>
#include <string.h>

#include <string>

#include "options.h"

namespace {

// The separator decides the use: ", " gives "-o, --output-dir" for a page to read, " " gives "-o
// --output-dir", two words for a shell word list. A row whose shortName is 0 gives the long name
// alone.
std::string Names(const OptionRow& row, const char* separator)
{
    std::string names = row.shortName ? std::string("-") + row.shortName + separator : "";
    return names + "--" + row.longName;
}

// Text for roff: a backslash is \e, a dash \- (so that it can be searched
// for and copied as a dash), and a line never starts with a dot.
std::string Roff(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // An apostrophe at the start of a line opens a roff request just as a dot does. The \& prints
    // nothing but takes the first column, so the text stays text. It is put in after the loop, or
    // its own backslash would be escaped too.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// Prints the page top to bottom from the same table and entry lists that HelpText() reads, so a
// new option row shows up here without a change. Strings from those tables go through Roff(); the
// literals written out below carry their roff escapes by hand.
void Man()
{
    printf(".TH HLSADJUST 1 \"\" \"hlsadjust " HLSFILTER_VERSION "\" \"User Commands\"\n");
    printf(".SH NAME\nhlsadjust \\- adjust the hue, lightness and saturation of pictures\n");
    printf(".SH SYNOPSIS\n");
    for (size_t i = 0; kSynopsis[i]; ++i) printf(".B hlsadjust\n%s\n.br\n", Roff(kSynopsis[i]).c_str());
    printf(".SH DESCRIPTION\n"
           "hlsadjust applies the hlsfilter plug-in to image files: one INPUT into one OUTPUT, "
           "every INPUT into a folder, or the inputs in place.\n"
           "A folder as INPUT stands for the pictures directly in it; with \\-\\-recursive, "
           "those in its subfolders too.\n"
           ".PP\n"
           "Saturation is an offset, not a factor: a grey has hue 0 (red), so \\-\\-saturation 20 "
           "tints greys red and turns near-grey noise into colour.\n");
    printf(".SH OPTIONS\n");
    const char* group = nullptr;
    for (const OptionRow& row : OptionTable()) {
        // A heading is printed when the group differs from the row before, so the rows of one
        // group must stand together in the table, or their heading appears twice.
        if (group == nullptr || strcmp(group, row.group) != 0) {
            group = row.group;
            printf(".SS %s\n", Roff(group).c_str());
        }
        // .TP takes the next line as the tag and what follows as the indented body, so names and
        // value must end up on one line and the help on the next.
        printf(".TP\n.B %s", Roff(Names(row, ", ")).c_str());
        if (row.kind != ValueKind::kNone) printf(" \\fI%s\\fR", row.valueName);
        printf("\n%s\n", Roff(OptionHelp(row)).c_str());
    }
    // With commands set, the text introduces the term, which is set indented as a command line;
    // otherwise the term is the tag and the text explains it. The entry with a null term ends the
    // loop.
    auto list = [](const char* heading, const HelpEntry* entries, bool commands) {
        printf(".SH %s\n", heading);
        for (const HelpEntry* e = entries; e->term; ++e) {
            if (commands) {
                printf(".PP\n%s:\n.PP\n.RS\n.B %s\n.RE\n", Roff(e->text).c_str(), Roff(e->term).c_str());
            } else {
                printf(".TP\n.B %s\n%s\n", Roff(e->term).c_str(), Roff(e->text).c_str());
            }
        }
    };
    list("FORMATS", kFormats, false);
    list("EXIT STATUS", kExitStatuses, false);
    list("EXAMPLES", kExamples, true);
}

// The words a value may be: the formats, or what the shell completes.
const char* FormatWords() { return "png jpg tif webp gif bmp ppm"; }

// Sorts the table's options into case patterns such as "-o|--output-dir" and prints a completion
// function around them. The arguments of the printf must keep the order of its %s: formats, files,
// folders, options with a value, all flags.
void Bash()
{
    std::string takesValue, flags, files, folders;
    for (const OptionRow& row : OptionTable()) {
        const std::string names = Names(row, " ");
        flags += " " + names;
        // Options without a value go into the flag list only. In a case pattern they would stop
        // completion of the word after them, which may well be an INPUT.
        if (row.kind == ValueKind::kNone) continue;
        const std::string pattern = (row.shortName ? std::string("-") + row.shortName + "|" : "") + "--" + row.longName;
        // This list also holds --format and the file and folder options. The shell takes the first
        // case that matches, so the branch made from it has to come after theirs; it then catches
        // only numbers, sizes and text, for which nothing is offered.
        takesValue += (takesValue.empty() ? "" : "|") + pattern;
        if (row.kind == ValueKind::kFile) files += (files.empty() ? "" : "|") + pattern;
        if (row.kind == ValueKind::kDirectory) folders += (folders.empty() ? "" : "|") + pattern;
    }
    // The modes to-hls and from-hls are offered for the first word only. The + 1 on the last
    // argument skips the space that each pass of the loop puts before its names.
    printf("# bash completion for hlsadjust\n"
           "_hlsadjust()\n{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    case $prev in\n"
           "    --format) COMPREPLY=($(compgen -W '%s' -- \"$cur\")); return ;;\n"
           "    %s) COMPREPLY=($(compgen -f -- \"$cur\")); compopt -o filenames; return ;;\n"
           "    %s) COMPREPLY=($(compgen -d -- \"$cur\")); compopt -o filenames; return ;;\n"
           "    %s) return ;;\n"
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W '%s' -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "        [[ $COMP_CWORD -eq 1 ]] && COMPREPLY+=($(compgen -W 'to-hls from-hls' -- \"$cur\"))\n"
           "        compopt -o filenames\n"
           "    fi\n"
           "}\n"
           "complete -F _hlsadjust hlsadjust\n",
           FormatWords(), files.c_str(), folders.c_str(), takesValue.c_str(), flags.c_str() + 1);
}

// zsh: '[help]' must not hold ']' or ':' unescaped.
std::string ZshHelp(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == ']' || c == '[' || c == ':' || c == '\\') out += '\\';
        // The help ends up inside a single-quoted shell word, where a backslash escapes nothing.
        // So the quote is closed, an escaped quote added and the quoting opened again.
        if (c == '\'') {
            out += "'\\''";
            continue;
        }
        out += c;
    }
    return out;
}

// Prints one _arguments specification for each table row. Every line but the last ends in a
// backslash, because the whole list is a single shell command.
void Zsh()
{
    printf("#compdef hlsadjust\n# zsh completion for hlsadjust\n_arguments -s \\\n");
    for (const OptionRow& row : OptionTable()) {
        std::string action;
        switch (row.kind) {
        case ValueKind::kNone: break;
        case ValueKind::kFormat: action = std::string(":format:(") + FormatWords() + ")"; break;
        case ValueKind::kFile: action = std::string(":") + row.valueName + ":_files"; break;
        case ValueKind::kDirectory: action = std::string(":") + row.valueName + ":_files -/"; break;
        // Integers, sizes and free text: the lone space as action makes zsh show the value's name
        // and offer no completions.
        default: action = std::string(":") + row.valueName + ": "; break;
        }
        const std::string help = "[" + ZshHelp(OptionHelp(row)) + "]";
        if (row.shortName) {
            // The braces expand to two specifications, one for each spelling, with the same help
            // and action. The list in parentheses keeps zsh from offering either spelling once one
            // of them is given.
            printf("  '(-%c --%s)'{-%c,--%s}'%s%s' \\\n", row.shortName, row.longName, row.shortName,
                   row.longName, help.c_str(), action.c_str());
        } else {
            printf("  '--%s%s%s' \\\n", row.longName, help.c_str(), action.c_str());
        }
    }
    printf("  '1: :_alternative \"modes:mode:(to-hls from-hls)\" \"files:file:_files\"' \\\n"
           "  '*:file:_files'\n");
}

// Prints the synopsis, one table for each option group and the exit statuses. Like Man(), it
// relies on the rows of a group being next to each other.
void Markdown()
{
    printf("```\n");
    for (size_t i = 0; kSynopsis[i]; ++i) printf("hlsadjust %s\n", kSynopsis[i]);
    printf("```\n");
    const char* group = nullptr;
    for (const OptionRow& row : OptionTable()) {
        if (group == nullptr || strcmp(group, row.group) != 0) {
            group = row.group;
            printf("\n**%s**\n\n| Option | |\n|---|---|\n", group);
        }
        std::string names = Names(row, ", ");
        if (row.kind != ValueKind::kNone) names += std::string(" ") + row.valueName;
        std::string help = OptionHelp(row);
        // A bare | would end the table cell. Stepping on by 2 passes the inserted backslash and
        // the bar; a smaller step would find the same bar again and loop for ever.
        for (size_t at = 0; (at = help.find('|', at)) != std::string::npos; at += 2) help.replace(at, 1, "\\|");
        printf("| `%s` | %s |\n", names.c_str(), help.c_str());
    }
    printf("\n**Exit status**\n\n");
    for (const HelpEntry* e = kExitStatuses; e->term; ++e) printf("- `%s` %s\n", e->term, e->text);
}

}  // namespace

int main(int argc, char** argv)
{
    // Any count of arguments other than one leaves the word empty, which matches no branch and
    // ends in the usage message.
    const std::string what = argc == 2 ? argv[1] : "";
    if (what == "man") {
        Man();
    } else if (what == "bash") {
        Bash();
    } else if (what == "zsh") {
        Zsh();
    } else if (what == "markdown") {
        Markdown();
    } else {
        fputs("usage: hlsadjust_docs man|bash|zsh|markdown\n", stderr);
        return 2;
    }
    // Flushing here, rather than leaving it to the exit, lets a failed write of the buffered text
    // turn into exit status 1, so that a build can stop on it.
    return fflush(stdout) == 0 ? 0 : 1;
}
