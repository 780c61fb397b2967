/*
 * Closes a run over several controllers: it reports each one's ending, waits for the restarted
 * ones to come back, and sums everything up as a table, as JSON and as one final sentence with an
 * exit code. A single pass over the batch sorts the controllers into lists, and the printed lines,
 * the JSON summary and the sentence are built from these. That pass reads the come-back states, so
 * it has to follow the wait. Endings and controllers are matched by index alone, and the caller's
 * finish function receives the overall result and supplies the return value.
 */
#include "flasher/AllSummary.h"

#include <algorithm>
#include <cstdio>

#include "flasher/ExitCodes.h"
#include "flasher/Signals.h"

namespace tevoro::cli {

namespace {

using nlohmann::json;

// The conversion to a double count keeps the fraction: 12340 ms gives "12.3 s", where whole
// seconds would give 12.
std::string Seconds(std::chrono::milliseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

std::string List(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

// A cell of the table: its text on one line (a path's line break escaped), padded to w.
std::string Cell(const std::string& text, size_t w) {
    // The max keeps a text longer than w whole, since resize alone would cut it; such a row just
    // pushes its later columns to the right. Widths count bytes, so text outside ASCII may line up
    // less exactly.
    std::string cell = Printable(text);
    cell.resize(std::max(cell.size(), w), ' ');
    return cell;
}

}  // namespace

// Needs an entry in ends for each controller of the batch, in the batch's order. The notFlashed
// entries are not part of the batch: they show up in the JSON summary and the final sentence but
// leave the exit code alone.
int FinishAll(Output& out, UpdateBatch& batch, std::vector<RunEnding> ends,
              const std::vector<NotFlashed>& notFlashed, ProgressBoard& board, json& j,
              const std::function<int(const Result&)>& finish) {
    const size_t n = batch.Size();
    for (size_t i = 0; i < n; ++i) {
        board.Ended(i, ends[i].result.result);
    }
    for (size_t i = 0; i < n; ++i) {
        const std::string line = batch.Controller(i).id + ": " + ends[i].result.message;
        if (ends[i].result.code == EXIT_OK) {
            out.Line(line);
        } else {
            out.Error(line);
        }
    }

    // True when the wait was cut short. Below, this decides whether a controller that is still
    // away counts as "no" or merely as "not seen".
    const bool waitStopped = batch.WaitForComeBack(COME_BACK_WAIT, [&] {
        out.Line("waiting up to " + std::to_string(COME_BACK_WAIT.count()) +
                 " s for the restarted controllers to come back");
    });

    // The summary: a table for people, and the same in --json.
    size_t width = 10;
    for (size_t i = 0; i < n; ++i) {
        // Measured on the printable form, as that is what Cell pads. The column is 10 wide for its
        // heading and grows to 40 at most: an id of 25 characters makes it 25, one of 60 makes it
        // 40 and overruns its own row.
        width = std::max(width, std::min<size_t>(Printable(batch.Controller(i).id).size(), 40));
    }
    std::string table = Cell("controller", width) + "  " + Cell("outcome", 28) + "  " +
                        Cell("time", 8) + "  back\n";
    json list = json::array();
    std::vector<std::string> succeeded, failed, back, notBack, notSeen, noLog;
    int code = EXIT_OK;
    std::string worstResult = "success";
    size_t restarted = 0;
    for (size_t i = 0; i < n; ++i) {
        const ControllerEntry& controller = batch.Controller(i);
        const Result& result = ends[i].result;
        json c = {{"id", controller.id},
                  {"serial", controller.serial.empty() ? json(nullptr) : json(controller.serial)},
                  {"controller", ControllerJson(controller)}};
        // Merged before the assignments that follow, so time_ms, exit_code, result, message and
        // came_back win over fields of the same name.
        c.update(ends[i].fields);
        const std::optional<std::chrono::milliseconds> time = batch.Time(i);
        c["time_ms"] = time ? json(time->count()) : json(nullptr);
        c["exit_code"] = result.code;
        c["result"] = result.result;
        c["message"] = result.message;

        std::string outcome = result.result;
        // A stage can only come from the merged fields and must be a string there, or get throws.
        // Result "failed" with stage "write" reads "failed (write)".
        if (result.code != EXIT_OK && c.contains("stage")) {
            outcome += " (" + c["stage"].get<std::string>() + ")";
        }
        std::string backText = "-";
        // Stays null for a controller that did not restart and for one whose wait was stopped;
        // false is written only when the wait was not stopped and the controller is still away.
        c["came_back"] = nullptr;
        switch (batch.Back(i)) {
            case ComeBackWatch::State::Back:
                ++restarted;
                backText =
                    batch.BackPath(i) == controller.path ? "yes" : "yes, at " + batch.BackPath(i);
                back.push_back(controller.id);
                c["came_back"] = true;
                c["back_path"] = batch.BackPath(i);
                break;
            case ComeBackWatch::State::Away:
                ++restarted;
                if (waitStopped) {
                    backText = "not seen";  // the wait for it was stopped
                    notSeen.push_back(controller.id);
                } else {
                    backText = "no";
                    notBack.push_back(controller.id);
                    c["came_back"] = false;
                }
                break;
            case ComeBackWatch::State::NotRestarted:
                break;
        }
        if (ends[i].withoutLog) {
            noLog.push_back(controller.id);
        }
        if (result.code == EXIT_OK) {
            succeeded.push_back(controller.id);
        } else {
            failed.push_back(controller.id + " (" + result.result + ")");
        }
        // The code and its result word change together, so they describe the same controller. A
        // later controller with the same code leaves the first one's word in place.
        if (MoreSevere(code, result.code) != code) {
            code = result.code;
            worstResult = result.result;
        }
        table += Cell(controller.id, width) + "  " + Cell(outcome, 28) + "  " +
                 Cell(time ? Seconds(*time) : "-", 8) + "  " + Printable(backText) + "\n";
        list.push_back(std::move(c));
    }
    out.Text(table);
    if (!back.empty()) {
        out.Line("back after the restart: " + List(back));
    }
    if (!notBack.empty()) {
        out.Line("not back after the restart: " + List(notBack));
    }
    if (!notSeen.empty()) {
        out.Line("not seen back before the stop: " + List(notSeen));
    }
    if (!noLog.empty()) {
        out.Line("ran without a log: " + List(noLog));
    }

    std::vector<std::string> notFlashedIds;
    std::vector<std::string> notFlashedWhy;
    for (const NotFlashed& nf : notFlashed) {
        notFlashedIds.push_back(nf.id);
        notFlashedWhy.push_back(nf.id + " (" + nf.why + ")");
    }
    // The JSON gets bare ids, while the list named failed carries each result in brackets for the
    // final sentence.
    std::vector<std::string> failedIds;
    for (size_t i = 0; i < n; ++i) {
        if (ends[i].result.code != EXIT_OK) {
            failedIds.push_back(batch.Controller(i).id);
        }
    }
    // Read after the wait, so that a stop during the wait is reported too; 0 means there was none.
    const int signal = StopSignal();
    if (signal != 0) {
        j["signal"] = SignalName(signal);
    }
    j["controllers"] = list;
    j["summary"] = {{"controllers", n},  {"succeeded", succeeded},      {"failed", failedIds},
                    {"came_back", back}, {"not_back", notBack},         {"not_seen", notSeen},
                    {"no_log", noLog},   {"not_flashed", notFlashedIds}};

    const std::string notFlashedText =
        notFlashed.empty() ? std::string() : "; not flashed: " + List(notFlashedWhy);
    if (code == EXIT_OK) {
        std::string text;
        if (!notFlashed.empty()) {
            // "All" is kept for runs that left no controller out. With 3 updated and one not
            // flashed, the text says "the 3 controllers that answer an accepted type".
            text = n == 1 ? "Done: the controller that answers an accepted type was updated"
                          : "Done: the " + std::to_string(n) +
                                " controllers that answer an accepted type were updated";
        } else {
            text = n == 1 ? "Done: the controller was updated"
                          : "Done: all " + std::to_string(n) + " controllers were updated";
        }
        // "Updated" is no claim of a log for each.
        if (!noLog.empty()) {
            text += n == 1 ? ", without a log (" + List(noLog) + ")"
                           : ", " + std::to_string(noLog.size()) + " of them without a log (" +
                                 List(noLog) + ")";
        }
        // With 3 restarted and 2 back at the stop, this ends in "(2 of 3 back by then)". A stop
        // that left no controller unseen takes the plain count below instead.
        if (!notSeen.empty()) {
            text += "; " + std::string(StopCauseText(signal)) +
                    " stopped the wait for the restarted controllers to come back (" +
                    std::to_string(back.size()) + " of " + std::to_string(restarted) +
                    " back by then)";
        } else if (restarted > 0) {
            text += "; " + std::to_string(back.size()) + " of " + std::to_string(restarted) +
                    " came back after the restart";
        }
        return finish({code, "success", text + notFlashedText + "."});
    }
    // Reached when at least one controller failed. The result word is that of the most severe
    // code, and the come-back counts are left to the lines printed above.
    return finish({code, worstResult,
                   std::to_string(succeeded.size()) + " of " + std::to_string(n) +
                       " controllers were updated; not updated: " + List(failed) +
                       (noLog.empty() ? "" : "; without a log: " + List(noLog)) + notFlashedText +
                       "."});
}

}  // namespace tevoro::cli
