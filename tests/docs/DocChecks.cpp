/*
 * Compares the project's documents with what its code, sources and help output give, and turns
 * each difference into a sentence for the caller. LoadTexts reads the files into a map keyed by
 * path, and the checks take that map, cut out the part they need with Section, NamesInParentheses
 * or a regular expression, and append to a list of problems. The matching is textual, so the
 * layout of a table, a heading or a list marker is part of what a document must keep. The checks
 * share no state but constant patterns, so they can run in any order. CheckFaultKinds and
 * CheckExitCodes return early when the list they compare against cannot be read.
 */
#include "DocChecks.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "sim/Scenario.h"
#include "update/LogPlacement.h"
#include "update/Outcome.h"

namespace tevoro::docs {

namespace {

namespace fs = std::filesystem;
using Problems = std::vector<std::string>;

// Binary mode keeps line endings as they are, which the byte-for-byte comparison of scenario
// examples relies on. A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A name that is not in the map reads as an empty text, so a missing document shows up as one that
// lacks what the check looks for. The static string keeps the returned reference valid in that
// case; otherwise it lives as long as texts does.
const std::string& Text(const Texts& texts, const std::string& name) {
    static const std::string kNone;
    const auto it = texts.find(name);
    return it != texts.end() ? it->second : kNone;
}

// Splits at '\n' only: a '\r' stays at the end of its line, and a final newline adds no empty last
// line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The set orders codes as strings, so "10" comes before "2" in a message.
std::string Join(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        out += (out.empty() ? "" : ", ") + n;
    }
    return out.empty() ? "none" : out;
}

// The Markdown section under the first heading that starts with `heading` ("### list"), up to the
// next heading of its level or above; code blocks are not headings.
std::string Section(const std::string& markdown, const std::string& heading) {
    // The index of the first character that is not '#' equals the number of hashes, so "### list"
    // has level 3.
    const size_t level = heading.find_first_not_of('#');
    std::string out;
    bool inside = false;
    bool fenced = false;
    for (const std::string& line : Lines(markdown)) {
        // Fences are tracked from the start of the document, not just inside the section, so that
        // a shell comment such as "# build" in a code block neither opens nor ends a section.
        if (StartsWith(line, "```")) {
            fenced = !fenced;
        }
        const size_t hashes = line.find_first_not_of('#');
        const bool isHeading =
            !fenced && hashes != 0 && hashes != std::string::npos && line[hashes] == ' ';
        // Fewer hashes mean a higher level: a "### list" section ends at the next "##" or "###"
        // heading but keeps its "####" parts.
        if (inside && isHeading && hashes <= level) {
            break;
        }
        // The heading must be followed by a space or the end of the line, so "### list" matches
        // "### list NAME" but not "### listing". The heading line itself is left out of the
        // result.
        if (!inside && isHeading && StartsWith(line, heading) &&
            (line.size() == heading.size() || line[heading.size()] == ' ')) {
            inside = true;
            continue;
        }
        if (inside) {
            out += line + "\n";
        }
    }
    return out;
}

// A manual page's source as the reader sees it: macros' words kept, escapes resolved, lines
// joined.
std::string RoffText(const std::string& roff) {
    static const std::regex kFont(R"(\\f[BIRP])");
    std::string out;
    for (std::string line : Lines(roff)) {
        // A macro line loses its first word and its quotes: '.B "list"' becomes "list", and a bare
        // ".TP" becomes empty.
        if (StartsWith(line, ".")) {
            const size_t space = line.find(' ');
            line = space == std::string::npos ? std::string() : line.substr(space + 1);
            line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
        }
        line = std::regex_replace(line, kFont, "");
        for (const auto& [from, to] :
             {std::pair<std::string, std::string>{"\\-", "-"}, {"\\&", ""}, {"\\(em", "-"}}) {
            // The search goes on behind the replacement, so replaced text is not scanned again and
            // the loop ends.
            for (size_t at = line.find(from); at != std::string::npos;
                 at = line.find(from, at + to.size())) {
                line.replace(at, from.size(), to);
            }
        }
        // Joining with a space lets a sentence or phrase that is wrapped over several source lines
        // be matched as one.
        out += line + " ";
    }
    return out;
}

// The numbers of every phrase about an exit ("Exit code 0 when ..., else 3.", "exits with 6"),
// each up to its sentence's end. 0x2015 and 4.3 are no exit codes.
std::set<std::string> ExitCodesSaid(const std::string& text) {
    // A phrase ends at a period followed by white space or at the end of the text, and has no
    // other period before that.
    static const std::regex kPhrase(R"([Ee]xit[^.]*(\.\s|\.$|$))");
    // The character after a number is only looked at, not consumed, so it can also be the
    // separator before the next one: "0,3" gives both 0 and 3. In 0x2015 the 0 is followed by a
    // letter and 2015 is preceded by one, so neither counts.
    static const std::regex kNumber(R"((?:^|[^\w.])(\d+)(?=$|[^\w.]|\.\s|\.$))");
    std::set<std::string> codes;
    for (auto p = std::sregex_iterator(text.begin(), text.end(), kPhrase);
         p != std::sregex_iterator(); ++p) {
        const std::string phrase = p->str();
        for (auto n = std::sregex_iterator(phrase.begin(), phrase.end(), kNumber);
             n != std::sregex_iterator(); ++n) {
            codes.insert((*n)[1].str());
        }
    }
    return codes;
}

// The `names` inside the parentheses that follow `opening` (nested ones included).
std::set<std::string> NamesInParentheses(const std::string& text, const std::string& opening) {
    // Stays empty when the opening is not found; CompareSets then reports each of the code's names
    // as left out.
    std::set<std::string> names;
    size_t at = text.find(opening);
    if (at == std::string::npos) {
        return names;
    }
    at += opening.size();
    // The opening text already contains the first parenthesis, hence depth 1. The loop stops just
    // behind the matching one, or at the end of the text if it is never closed.
    int depth = 1;
    size_t end = at;
    for (; end < text.size() && depth > 0; ++end) {
        depth += text[end] == '(' ? 1 : text[end] == ')' ? -1 : 0;
    }
    // Only backticked words of lower-case letters and underscores count, so explanations between
    // the names are passed over.
    static const std::regex kName("`([a-z_]+)`");
    const std::string inside = text.substr(at, end - at);
    for (auto m = std::sregex_iterator(inside.begin(), inside.end(), kName);
         m != std::sregex_iterator(); ++m) {
        names.insert((*m)[1].str());
    }
    return names;
}

// Reports both directions, because a document can be stale by missing a new name or by keeping a
// removed one. Problems are appended, so one list can collect several comparisons.
void CompareSets(const std::set<std::string>& code, const std::set<std::string>& document,
                 const std::string& what, const std::string& where, Problems& problems) {
    for (const auto& n : code) {
        if (document.count(n) == 0) {
            problems.push_back(where + " leaves out the " + what + " " + n);
        }
    }
    for (const auto& n : document) {
        if (code.count(n) == 0) {
            problems.push_back(where + " names the " + what + " " + n +
                               ", which the code does not know");
        }
    }
}

// Whether path stands in text on its own: "/usr", not "/usr/lib".
bool NamesPath(const std::string& text, const std::string& path) {
    // Goes on one character after a rejected hit, so that "/usr/lib" early in the text does not
    // hide a "/usr" that stands alone later.
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
        const auto part = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' ||
                   c == '_' || c == '-';
        };
        const bool before = at == 0 || !part(text[at - 1]);
        const size_t end = at + path.size();
        // A period normally belongs to a path, as in "/usr.old", but one at the end of the text or
        // before a space ends a sentence, so "in /usr. Then" still names "/usr".
        const bool after = end == text.size() || !part(text[end]) ||
                           (text[end] == '.' && (end + 1 == text.size() || text[end + 1] == ' '));
        if (before && after) {
            return true;
        }
    }
    return false;
}

}  // namespace

Texts LoadTexts(const fs::path& root) {
    Texts texts;
    const auto add = [&](const fs::path& file) {
        // Keys are relative to root and use forward slashes on every platform, since the checks
        // look texts up by names such as "docs/cli.md".
        texts[fs::relative(file, root).generic_string()] = ReadFile(file);
    };
    add(root / "README.md");
    add(root / "res/win32/README.txt");
    // An empty extension takes every regular file of the directory. Subdirectories are not
    // entered, and a directory that cannot be opened throws from the iterator.
    for (const auto& [dir, extension] : {std::pair<const char*, const char*>{"docs", ".md"},
                                         {"res/man", ""},
                                         {"scenarios", ".json"},
                                         {"src/flasher", ".cpp"}}) {
        for (const auto& entry : fs::directory_iterator(root / dir)) {
            if (entry.is_regular_file() &&
                (*extension == '\0' || entry.path().extension() == extension)) {
                add(entry.path());
            }
        }
    }
    return texts;
}

std::vector<std::string> CheckScenarioExamples(const Texts& texts) {
    Problems problems;
    const std::string doc = "docs/simulator.md";
    // The whole line must be the backticked path and a colon; with any other wording the block
    // below it is parsed as a scenario of its own instead of being compared with a file.
    static const std::regex kNamed(R"(^`(scenarios/[A-Za-z0-9_.-]+\.json)`:$)");
    const std::vector<std::string> lines = Lines(Text(texts, doc));
    int named = 0;
    std::string previous;  // the last line that was not empty
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "```json") {
            if (!lines[i].empty()) {
                previous = lines[i];
            }
            continue;
        }
        const size_t start = i + 1;
        std::string block;
        // Leaves i on the closing fence, which the outer loop then steps over. Each line gets its
        // newline back, so an equal file must end with one too.
        for (++i; i < lines.size() && lines[i] != "```"; ++i) {
            block += lines[i] + "\n";
        }
        const std::string where = doc + ":" + std::to_string(start);
        std::smatch file;
        if (std::regex_match(previous, file, kNamed)) {
            ++named;
            const auto it = texts.find(file[1].str());
            if (it == texts.end()) {
                problems.push_back(where + ": the example names " + file[1].str() +
                                   ", which does not exist");
            } else if (it->second != block) {
                problems.push_back(where + ": the example differs from " + file[1].str());
            }
        } else {
            try {
                sim::ParseScenario(block, where);
            } catch (const std::exception& error) {
                problems.push_back(where + ": the example is no valid scenario: " + error.what());
            }
        }
        // A file name holds for one block only; without this, a second block right after the first
        // would be compared with the same file.
        previous.clear();
    }
    // Without a named example no file would be compared and the check would pass on nothing, for
    // instance after a change in how the document names its files.
    if (named == 0) {
        problems.push_back(doc + ": no example names its scenario file");
    }
    return problems;
}

std::vector<std::string> CheckFaultKinds(const Texts& texts) {
    Problems problems;
    const std::string doc = "docs/simulator.md";
    const std::string& text = Text(texts, doc);
    // The reader names every kind it knows when it meets one it does not.
    std::string known;
    try {
        // The kind "?" is there to be refused: the reader's error message is the source of the
        // list, so this check needs no copy of the kinds.
        sim::ParseScenario(R"({"faults": [{"kind": "?", "command": 8}]})", "probe");
    } catch (const std::exception& error) {
        const std::string what = error.what();
        const size_t at = what.find("(known: ");
        if (at != std::string::npos) {
            // Keeps the parentheses, because the error example in the document is later searched
            // for this exact text.
            known = what.substr(at, what.find(')', at) + 1 - at);
        }
    }
    if (known.empty()) {
        return {"the scenario reader did not name the fault kinds it knows"};
    }
    std::set<std::string> kinds;
    // "(known: " has 8 characters and the closing parenthesis is the ninth to drop: "(known: a,
    // b)" has 13, so 4 are taken from index 8, giving "a, b".
    std::istringstream list(known.substr(8, known.size() - 9));
    for (std::string kind; std::getline(list >> std::ws, kind, ',');) {
        kinds.insert(kind);
    }
    // The rows of the table under "Kinds:".
    std::set<std::string> rows;
    // Only rows whose first cell is a single backticked word of letters match, which leaves out
    // the table's header and separator lines.
    static const std::regex kRow(R"(^\| `([A-Za-z]+)` \|)");
    bool inTable = false;
    for (const std::string& line : Lines(text)) {
        if (line == "Kinds:") {
            inTable = true;
        } else if (inTable && StartsWith(line, "|")) {
            std::smatch row;
            if (std::regex_search(line, row, kRow)) {
                rows.insert(row[1].str());
            }
        } else if (inTable && !rows.empty()) {
            break;
        }
    }
    CompareSets(kinds, rows, "fault kind", doc + " (the table of kinds)", problems);
    // Looks at the whole document, and compares the list as text: the kinds must be in the
    // reader's order with its punctuation, which the set comparison above does not see.
    for (const std::string& line : Lines(text)) {
        if (line.find("unknown fault kind \"") != std::string::npos &&
            line.find(known) == std::string::npos) {
            problems.push_back(doc +
                               ": the error example does not list the kinds as the reader "
                               "does, " +
                               known);
        }
    }
    return problems;
}

std::vector<std::string> CheckResultValues(const Texts& texts) {
    Problems problems;
    const std::string doc = "docs/cli.md";
    // A run's Result: {exit code, "result", message}.
    static const std::regex kResult(
        R"re(\{\s*[A-Za-z_][A-Za-z0-9_()]*\s*,\s*"([a-z][a-z_]*)"\s*,)re");
    std::set<std::string> results;
    for (const auto& [name, text] : texts) {
        if (StartsWith(name, "src/flasher/")) {
            for (auto m = std::sregex_iterator(text.begin(), text.end(), kResult);
                 m != std::sregex_iterator(); ++m) {
                results.insert((*m)[1].str());
            }
        }
    }
    // Reported on its own, since an empty set more likely means that the pattern no longer fits
    // the sources than that there are no results.
    if (results.empty()) {
        problems.push_back("no result value found in the flasher's sources");
    }
    const std::string& cli = Text(texts, doc);
    CompareSets(results, NamesInParentheses(cli, "- `update`: `result` ("), "result value", doc,
                problems);
    std::set<std::string> outcomes;
    // Walks the enumeration by number, which needs values without gaps from 0 and Success as the
    // last; an outcome placed after Success would not be compared.
    for (int o = 0; o <= static_cast<int>(UpdateOutcome::Success); ++o) {
        outcomes.insert(OutcomeKey(static_cast<UpdateOutcome>(o)));
    }
    CompareSets(outcomes, NamesInParentheses(cli, "`outcome` ("), "outcome", doc, problems);
    return problems;
}

std::vector<std::string> CheckExitCodes(const Texts& texts, const std::string& helpAll) {
    Problems problems;
    const std::string doc = "docs/cli.md";
    const std::string page = "res/man/tevoro-flash.h2m";
    const std::string& cli = Text(texts, doc);

    std::set<std::string> table;
    // One row may hold several codes: "| 4, 5 |" gives 4 and 5.
    static const std::regex kRow(R"(^\| ([0-9][0-9, ]*) \|)");
    for (const std::string& line : Lines(Section(cli, "## Exit codes"))) {
        std::smatch row;
        if (std::regex_search(line, row, kRow)) {
            std::istringstream codes(row[1].str());
            for (std::string code; std::getline(codes >> std::ws, code, ',');) {
                // Cuts blanks left before a comma or the cell's end, so that "4 " and "4" are the
                // same entry.
                table.insert(code.substr(0, code.find(' ')));
            }
        }
    }
    // Stops here because with an empty table each code of the help text and of the page would be
    // reported as unknown.
    if (table.empty()) {
        return {doc + ": no table of exit codes"};
    }

    // The manual page's list of exit codes is --help-all's.
    std::set<std::string> help;
    static const std::regex kCodeLine(R"(^  (\d+) )");
    // Several codes can share a line, so this pattern is applied repeatedly: "130 by SIGINT, 143
    // by SIGTERM" adds both. A code that kCodeLine found too is simply in the set once.
    static const std::regex kBySignal(R"((\d+) by SIG)");
    bool inCodes = false;
    for (const std::string& line : Lines(helpAll)) {
        if (line == "Exit codes:") {
            inCodes = true;
            continue;
        }
        // The list ends at the first line that is not indented, and an empty line counts as one.
        if (inCodes && !StartsWith(line, " ")) {
            break;
        }
        std::smatch m;
        if (inCodes && std::regex_search(line, m, kCodeLine)) {
            help.insert(m[1].str());
        }
        for (auto s = std::sregex_iterator(line.begin(), line.end(), kBySignal);
             inCodes && s != std::sregex_iterator(); ++s) {
            help.insert((*s)[1].str());
        }
    }
    CompareSets(table, help, "exit code", "tevoro-flash --help-all (the manual page's list)",
                problems);

    // What the page says of a command's exit codes is what its section in docs/cli.md says.
    const std::vector<std::string> lines = Lines(Text(texts, page));
    // Matches the tag line of a command, such as ".B list" or '.BI "update "'. A new command has
    // to be added here for its codes to be compared.
    static const std::regex kItem(R"(^\.BI? "?(list|inspect|update)\b)");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch item;
        if (!std::regex_search(lines[i], item, kItem)) {
            continue;
        }
        std::string paragraph;
        // The item runs up to the next .TP or .PP, or to a line starting with "[", which opens a
        // section in a help2man include file.
        for (size_t j = i; j < lines.size(); ++j) {
            if (j > i && (StartsWith(lines[j], ".TP") || StartsWith(lines[j], ".PP") ||
                          StartsWith(lines[j], "["))) {
                break;
            }
            paragraph += lines[j] + "\n";
        }
        const std::set<std::string> said = ExitCodesSaid(RoffText(paragraph));
        // The page may leave a command's codes unsaid; if it gives any, they must be the same set
        // as in the command's section, not just a part of it.
        if (said.empty()) {
            continue;
        }
        const std::string command = item[1].str();
        const std::set<std::string> documented = ExitCodesSaid(Section(cli, "### " + command));
        if (said != documented) {
            problems.push_back(page + ": " + command + " exits with " + Join(said) + ", " + doc +
                               " says " + Join(documented));
        }
    }
    // Covers the rest of the page, outside the command items. It goes one way only: the page need
    // not mention each code of the table.
    for (const std::string& code : ExitCodesSaid(RoffText(Text(texts, page)))) {
        if (table.count(code) == 0) {
            problems.push_back(page + " names the exit code " + code + ", which " + doc +
                               " does not list");
        }
    }
    return problems;
}

std::vector<std::string> CheckLogPlace(const Texts& texts) {
    Problems problems;
    const std::string log = "docs/log.md";
    const std::string page = "res/man/tevoro-update.1";
    const std::string windowsReadme = "res/win32/README.txt";
    // The Windows place (LogPathInStateDirectory on Windows; this check runs on Linux).
    const std::string windowsPlace = "%LOCALAPPDATA%\\tevoro-update\\";

    // Words that only a statement of the log's place uses, and who may say them.
    const std::vector<std::string> linuxWords = {".local/state/tevoro-update",
                                                 "/var/log/tevoro-update"};
    for (const auto& [name, raw] : texts) {
        const bool document =
            StartsWith(name, "docs/") || name == "README.md" || StartsWith(name, "res/");
        if (!document || name == log) {
            continue;
        }
        // Manual pages may write the hyphen as "\-", which would hide "tevoro\-update" from a
        // plain search, so they are searched as the reader sees them.
        const std::string text = StartsWith(name, "res/man/") ? RoffText(raw) : raw;
        for (const std::string& word : linuxWords) {
            // Manual pages are sent to tevoro-update(1), the other documents to docs/log.md, so
            // that each points to a statement of its own kind.
            if (name != page && text.find(word) != std::string::npos) {
                problems.push_back(name + " says where the log goes (" + word + "); " +
                                   (StartsWith(name, "res/man/") ? page : log) +
                                   " says it, refer to it");
            }
        }
        if (name != windowsReadme && text.find("LOCALAPPDATA") != std::string::npos) {
            problems.push_back(name + " says where the log goes on Windows; refer to " + log);
        }
    }

    // Both statements name the places the code uses.
    LogPlacement placement = CurrentLogPlacement();
    // The expected places are to be the ones a normal run uses, so the fields that depend on who
    // runs the test and where are overwritten here and below.
    placement.stateFolder.clear();  // the tests' own state folder
    std::vector<std::string> places;
    for (const auto& dir : placement.systemDirectories) {
        places.push_back(dir.generic_string());
    }
    places.push_back(placement.systemLogPath.generic_string());
    placement.user = 1000;  // a user who is not root
    // With "~" as home, the path comes out as a document writes it and not with the home directory
    // of whoever runs the test.
    placement.home = "~";
    placement.xdgStateHome.clear();
    places.push_back(LogPathInStateDirectory(placement).generic_string());
    placement.xdgStateHome = "/XDG";
    std::string xdg = LogPathInStateDirectory(placement).generic_string();
    // "/XDG" is a marker of 4 characters that is cut off and replaced by the variable's name:
    // "/XDG/a/b" becomes "$XDG_STATE_HOME/a/b".
    places.push_back("$XDG_STATE_HOME" + xdg.substr(4));
    const std::string logText = Text(texts, log);
    const std::string pageText = RoffText(Text(texts, page));
    // Each place must stand in both texts, and as a complete path: a longer path that merely
    // starts with it does not count.
    for (const std::string& place : places) {
        if (!NamesPath(logText, place)) {
            problems.push_back(log + " does not name " + place + ", where the code puts the log");
        }
        if (!NamesPath(pageText, place)) {
            problems.push_back(page + " does not name " + place + ", where the code puts the log");
        }
    }
    for (const std::string& name : {log, windowsReadme}) {
        if (Text(texts, name).find(windowsPlace) == std::string::npos) {
            problems.push_back(name + " does not name " + windowsPlace +
                               ", where the log goes on Windows");
        }
    }

    // The others refer to them.
    for (const std::string name : {"README.md", "docs/cli.md"}) {
        if (Text(texts, name).find(log) == std::string::npos) {
            problems.push_back(name + " does not refer to " + log + " for where the log goes");
        }
    }
    for (const auto& [name, raw] : texts) {
        if (!StartsWith(name, "res/man/") || name == page) {
            continue;
        }
        // npos is the largest value, so the minimum is the marker that is present, or the earlier
        // of the two. Both are needed because include files write "[FILES]" and finished pages
        // ".SH FILES".
        const size_t files = std::min(raw.find("[FILES]"), raw.find(".SH FILES"));
        const size_t entry = raw.find("\n.I 1.txt\n", files == std::string::npos ? 0 : files);
        // A page without an entry for 1.txt has nothing to refer from and passes.
        if (entry != std::string::npos) {
            const size_t end = raw.find("\n.TP", entry + 1);
            // This searches the raw source, so the reference must be written with the escaped
            // hyphen and a space before "(1)".
            if (raw.substr(entry, end - entry).find("tevoro\\-update (1)") == std::string::npos) {
                problems.push_back(name +
                                   ": its entry for 1.txt does not refer to FILES in "
                                   "tevoro-update(1)");
            }
        }
    }
    return problems;
}

std::vector<std::string> CheckSupportArchive(const Texts& texts,
                                             const std::vector<std::string>& held) {
    Problems problems;
    const std::string doc = "docs/cli.md";
    // | `name`, `name` | what | when |
    struct Row {
        std::string name;
        bool always;
    };
    std::vector<Row> rows;
    for (const std::string& line : Lines(Section(Text(texts, doc), "### support"))) {
        if (!StartsWith(line, "| `")) {
            continue;
        }
        // Starts at 2 to pass the row's opening "| ". In "| `a`, `b` | x | always |" the cell ends
        // at index 10, so 8 characters are taken: "`a`, `b`".
        const size_t cellEnd = line.find(" |", 2);
        const std::string cell = line.substr(2, cellEnd - 2);
        const bool always = line.ends_with("| always |");
        // Takes the backticks in pairs, so each name in the cell becomes its own row with the same
        // "always".
        for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
            const size_t end = cell.find('`', at + 1);
            rows.push_back({cell.substr(at + 1, end - at - 1), always});
            at = end + 1;
        }
    }
    // "ID" stands for at least one character and no slash. For "logs/ID.txt" the fixed parts are
    // "logs/" and ".txt": "logs/a1.txt" matches, while "logs/.txt" and "logs/x/a1.txt" do not.
    const auto matches = [](const std::string& pattern, const std::string& name) {
        const size_t id = pattern.find("ID.");
        if (id == std::string::npos) {
            return pattern == name;
        }
        const std::string before = pattern.substr(0, id);
        const std::string after = pattern.substr(id + 2);
        return name.size() > before.size() + after.size() && StartsWith(name, before) &&
               name.ends_with(after) &&
               name.substr(before.size(), name.size() - before.size() - after.size()).find('/') ==
                   std::string::npos;
    };
    for (const std::string& name : held) {
        bool listed = false;
        for (const Row& row : rows) {
            listed = listed || matches(row.name, name);
        }
        if (!listed) {
            problems.push_back("the support archive holds " + name + ", which " + doc +
                               " does not list");
        }
    }
    for (const Row& row : rows) {
        // A row with "ID." names no particular file, so its place under logs/state/ or traces/
        // does not make it required. Rows outside those folders that are not marked "always" may
        // be absent from the archive without a problem.
        const bool mustBeThere =
            row.always ||
            (row.name.find("ID.") == std::string::npos &&
             (StartsWith(row.name, "logs/state/") || StartsWith(row.name, "traces/")));
        if (mustBeThere && std::find(held.begin(), held.end(), row.name) == held.end()) {
            problems.push_back(doc + " lists " + row.name +
                               ", which the support archive does not hold");
        }
    }
    return problems;
}

}  // namespace tevoro::docs
