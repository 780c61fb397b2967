// inspect IMAGE: the header and the verdict of image/ImageCheck, no controller needed.
#include <sstream>

#include "flasher/Commands.h"
#include "flasher/ExitCodes.h"
#include "flasher/Signals.h"
#include "flasher/UpdateResult.h"

namespace tevoro::cli {

// The keys "header" and "record_behind_data" are present whatever the verdict, so a script can
// read them without testing for them first; only "reason" may be absent.
nlohmann::json ImageJson(const ImageReport& r) {
    nlohmann::json j = {
        {"path", r.path.string()}, {"size", r.size}, {"verdict", VerdictName(r.verdict)}};
    if (r.headerComplete) {
        j["header"] = {{"version", r.version},
                       {"beta", r.beta},
                       {"fileContent", r.fileContent},
                       {"pid", r.pid}};
        j["record_behind_data"] = r.recordBehind;
    } else {
        // Null tells a header that could not be read whole from one whose fields happen to be
        // zero.
        j["header"] = nullptr;
        j["record_behind_data"] = false;
    }
    if (!r.reason.empty()) {
        j["reason"] = r.reason;
    }
    return j;
}

namespace {

// The words put before the report's reason on the verdict line. Unreadable and Fine get an empty
// string because RunInspect deals with both before it would call this.
const char* VerdictIntro(ImageVerdict verdict) {
    switch (verdict) {
        case ImageVerdict::TooShort:
            return "refused at the start: ";
        case ImageVerdict::WrongType:
            return "refused for its type: ";
        case ImageVerdict::NoData:
            return "refused: ";
        case ImageVerdict::DataPastEnd:
            return "refused because its data reaches past the end of the file: ";
        case ImageVerdict::Unverifiable:
            return "refused because it could never pass the flash check: ";
        case ImageVerdict::Unreadable:
        case ImageVerdict::Fine:
            break;
    }
    return "";
}

}  // namespace

int RunInspect(Output& out, const std::string& image) {
    const ImageReport r = InspectImage(Utf8Path(image));
    // Checked once the image has been read and before anything is printed, so a stop during the
    // read ends with the signal's result instead of a verdict.
    if (StopSignal() != 0) {
        return PrintStopped(out, {{"command", "inspect"}}, "before the image was judged.");
    }
    // A file that cannot be read counts as bad usage (2), while one that was read and found
    // wanting is a refusal (4); only Fine gives 0.
    int code = EXIT_OK;
    if (r.verdict == ImageVerdict::Unreadable) {
        code = EXIT_USAGE;
    } else if (r.verdict != ImageVerdict::Fine) {
        code = EXIT_IMAGE_REFUSED;
    }
    if (out.Json()) {
        // Printing the JSON does not end the command: the error or the text below is still handed
        // to Output.
        out.PrintJson({{"command", "inspect"}, {"exit_code", code}, {"image", ImageJson(r)}});
    }
    if (r.verdict == ImageVerdict::Unreadable) {
        out.Error("cannot read image " + image + ": " + r.reason);
        return code;
    }
    std::ostringstream h;
    h << "image:        " << Printable(image) << "\n"
      << "size:         " << r.size << " bytes\n";
    // Without a complete header only the path, the size and the verdict line are shown.
    if (r.headerComplete) {
        h << "version:      " << Hex(r.version) << "\n"
          << "beta:         " << Hex(r.beta) << "\n"
          << "fileContent:  " << Hex(r.fileContent) << " (" << r.fileContent << " bytes)\n"
          << "pid:          " << Hex(r.pid) << "\n"
          << "record behind the data: " << (r.recordBehind ? "present" : "missing") << "\n";
    }
    if (r.verdict == ImageVerdict::Fine) {
        h << "verdict: fine\n";
    } else {
        h << "verdict: " << VerdictIntro(r.verdict) << Printable(r.reason) << "\n";
    }
    out.Text(h.str());
    return code;
}

}  // namespace tevoro::cli
