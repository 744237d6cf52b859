/*
 * Draws each drawing as an SVG file and describes the outcome in the same DrawingReport that a
 * conversion fills. A run first settles the display colours and the target directory, then passes
 * one PictureWork to picture_drawing for each drawing; its `written` set is the memory of the run
 * and stops a later drawing from taking a picture name already used. A .jww drawing goes to its
 * own writer, any other to write_picture. RunErrors from the reading and writing are caught and
 * become refusals or failures in the report, so one bad drawing need not end the run.
 */
#include "app/batch_picture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <memory>

#include "app/batch_report.h"
#include "app/picture.h"
#include "app/picture_jww.h"
#include "platform/host_files.h"
#include "system/run_error.h"

namespace jw {

namespace {

// What is wrong with a colours file, in words: "line 3: ...".
std::string colour_problem_text(const ColourFileReading& r, Language language) {
    const bool ja = language == Language::japanese;
    const std::string line = std::to_string(r.line);
    const std::string item = "'" + r.item + "'";
    switch (r.problem) {
        case ColourFileProblem::not_a_number:
            return ja ? line + " 行目: " + item + " は数ではありません" : "line " + line + ": " + item + " is not a number";
        case ColourFileProblem::not_a_screen_colour:
            return ja ? line + " 行目: 表示色 " + item + " が 0〜31 ではありません"
                      : "line " + line + ": display colour " + item + " is not one of 0 to 31";
        case ColourFileProblem::too_few:
            return ja ? line + " 行目で終わり、表示色が " + std::to_string(r.found) + " つしかありません（六つ必要です）"
                      : "line " + line + ": the file ends after " + std::to_string(r.found) +
                            " display colours (six are needed)";
        case ColourFileProblem::none: break;
    }
    // Reached for `none` only; picture_colours asks for words after it has seen that there is a
    // problem.
    return {};
}

}  // namespace

std::optional<DisplayColourTable> picture_colours(const std::optional<std::string>& colours_file, Language language,
                                                  std::ostream& err) {
    // The current directory is searched only when no file was named, so past the next line exactly
    // one of the two optionals holds a name.
    const std::optional<std::string> here = colours_file ? std::nullopt : colour_file_here();
    if (!colours_file && !here) return example_display_colours();
    const std::string& file = colours_file ? *colours_file : *here;
    // The report only carries the failure to failure_line and reason_text. Its status stays at the
    // default `failed`, which reason_text needs in order to look at `failure` at all.
    DrawingReport report;
    report.file = file;
    try {
        const ColourFileReading reading = read_colour_file(file);
        if (reading.problem == ColourFileProblem::none) return reading.table;
        report.failure = Failure::host_error;
        report.detail = colour_problem_text(reading, language);
    } catch (const RunError& error) {
        report.failure = Failure::run_error;
        report.error_number = error.error_number;
    }
    // The same failure weighs differently by its source: a file the user named ends the run, one
    // that was merely found is warned about and replaced by the example's colours.
    if (colours_file) {
        err << failure_line(report, language) << "\n";
        return std::nullopt;
    }
    const bool ja = language == Language::japanese;
    err << "jwcolor: " << quoted_name(file) << ": " << (ja ? "警告: " : "warning: ") << reason_text(report, language)
        << (ja ? "。見本の表示色を使います" : "; the example's display colours are used") << "\n";
    return example_display_colours();
}

void prepare_picture_directory(const std::string& directory) {
    struct stat st {};
    // Neither result is kept: if the name belongs to a plain file, or the parent is missing,
    // writing the first picture fails and carries the error. The mode is narrowed by the process's
    // umask.
    if (::stat(directory.c_str(), &st) != 0) ::mkdir(directory.c_str(), 0777);
}

namespace {

// The picture of a .jww drawing, reported as its conversion reports it:
// refused with what its reading found, failed with the file layer's error,
// or pictured with the census of its records.
DrawingReport picture_jww_drawing(const std::string& path, const std::string& svg, PictureWork& work,
                                  DrawingReport& report) {
    try {
        auto facts = std::make_shared<JwwFacts>();
        facts->census = write_jww_picture(path, svg, host_file_name(path), work.jww_table ? &*work.jww_table : nullptr);
        // Everything from here on runs only after the picture was written. When the writer throws,
        // the report has no facts and the picture's name stays free for a later drawing.
        report.jww = std::move(facts);
        report.status = DrawingStatus::pictured;
        report.picture = svg;
        work.written.insert(svg);
    } catch (const JwwRefusal& refusal) {
        report.status = DrawingStatus::refused;
        report.message = refusal.message;
    } catch (const RunError& error) {
        report.status = DrawingStatus::failed;
        report.failure = Failure::run_error;
        report.error_number = error.error_number;
    }
    return report;
}

// The folders of a picture below the pictures' directory, made where
// missing; those this run made go again when the picture is not written,
// so that a drawing without a picture leaves no empty folder. One that
// cannot be made shows in the picture's failure.
struct PictureFolder {
    std::string path;
    std::vector<std::string> made;
    PictureFolder(const std::string& directory, const std::string& folder) : path(directory) {
        // "plans/site1" is taken as "plans" (0 to 5) and "site1" (6 to 11); `from` becomes 12 and
        // the loop ends. An empty folder makes nothing and leaves `path` at the pictures'
        // directory.
        for (std::size_t from = 0; from < folder.size();) {
            std::size_t slash = folder.find('/', from);
            if (slash == std::string::npos) slash = folder.size();
            path = host_path_in(path, folder.substr(from, slash - from));
            // A folder that was there before makes mkdir fail and is not recorded, so the
            // destructor leaves it alone.
            if (::mkdir(path.c_str(), 0777) == 0) made.push_back(path);
            from = slash + 1;
        }
    }
    void keep() { made.clear(); }
    ~PictureFolder() {
        // Deepest first, because rmdir refuses a directory that still holds something; for the
        // same reason a folder that has gained other content stays.
        for (auto at = made.rbegin(); at != made.rend(); ++at) ::rmdir(at->c_str());
    }
};

}  // namespace

DrawingReport picture_drawing(const std::string& path, PictureWork& work, const std::string& folder) {
    DrawingReport report;
    report.file = path;
    // Its destructor runs on every way out, so each path that has written a picture must call
    // keep() before it returns.
    PictureFolder place(work.directory, folder);
    const std::string svg = picture_path(place.path, path);
    // Two file arguments such as a/x.jwc and b/x.jwc both have an empty folder and so ask for the
    // same picture.
    if (work.written.count(svg) != 0) {
        report.status = DrawingStatus::failed;
        report.failure = Failure::host_error;
        report.detail = "an earlier drawing of this run has the same name: its picture " + svg + " is kept";
        return report;
    }
    if (is_jww_drawing(path)) {
        picture_jww_drawing(path, svg, work, report);
        if (report.status == DrawingStatus::pictured) place.keep();
        return report;
    }
    try {
        const PictureSummary summary =
            write_picture(path, svg, work.colours, work.table ? &*work.table : nullptr);
        // Set before the refusal is looked at, so that a refused drawing still shows the counts
        // its header gave.
        report.header_read = true;
        report.lines = visit_count(summary.header.line_count);
        report.circles = visit_count(summary.header.circle_count);
        report.refusal = summary.refusal;
        if (summary.refusal != Refusal::not_cad_data && summary.refusal != Refusal::interrupted)
            report.variant = !summary.raw.signed_drawing ? "plain" : summary.raw.extended_header ? "f" : ".";
        if (summary.refusal != Refusal::none) {
            report.status = DrawingStatus::refused;
            return report;
        }
        report.status = DrawingStatus::pictured;
        report.picture = svg;
        place.keep();
        work.written.insert(svg);
        return report;
    } catch (const RunError& error) {
        report.error_number = error.error_number;
        // Items that cannot be read as a drawing's header: no drawing, as
        // for the conversion.
        const int n = error.error_number;
        if (n == err::syntax || n == err::overflow || n == err::type_mismatch || n == err::input_past_end) {
            report.status = DrawingStatus::refused;
            if (!begins_with_tag(path)) {
                // Without the tag the file is simply no drawing, and the reader's error number
                // would say nothing useful. With the tag the number is kept, and reason_text
                // quotes it.
                report.error_number = 0;
                report.refusal = Refusal::not_cad_data;
                return report;
            }
            report.failure = Failure::header_unreadable;
            return report;
        }
        report.status = DrawingStatus::failed;
        report.failure = Failure::run_error;
        return report;
    }
}

}  // namespace jw
