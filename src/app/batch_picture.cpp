/*
 * Turns drawings into SVG pictures one by one, reporting each in the conversion's DrawingReport.
 * The directory is prepared before the first drawing, and one PictureWork is passed to every call
 * of a run, since its set of written paths is how a later drawing learns that its name is taken.
 */
#include "app/batch_picture.h"

#include <sys/stat.h>

#include "app/picture.h"
#include "system/run_error.h"

namespace jw {

void prepare_picture_directory(const std::string& directory) {
    struct stat st {};
    // The mode is narrowed by the process's umask.
    if (::stat(directory.c_str(), &st) != 0) ::mkdir(directory.c_str(), 0777);
}

DrawingReport picture_drawing(const std::string& path, PictureWork& work) {
    DrawingReport report;
    report.file = path;
    const std::string svg = picture_path(work.directory, path);
    // Looked up before anything is written: a/plan.jwc and b/plan.jwc share one picture name, and
    // the second stops here.
    if (work.written.count(svg) != 0) {
        report.status = DrawingStatus::failed;
        report.failure = Failure::host_error;
        report.detail = "an earlier drawing of this run has the same name: its picture " + svg + " is kept";
        return report;
    }
    try {
        const PictureSummary summary =
            write_picture(path, svg, work.colours, work.table ? &*work.table : nullptr);
        report.header_read = true;
        report.lines = visit_count(summary.header.line_count);
        report.circles = visit_count(summary.header.circle_count);
        report.refusal = summary.refusal;
        // Without CAD data the raw start tells no variant, so the field stays empty.
        if (summary.refusal != Refusal::not_cad_data)
            report.variant = !summary.raw.signed_drawing ? "plain" : summary.raw.extended_header ? "f" : ".";
        if (summary.refusal != Refusal::none) {
            report.status = DrawingStatus::refused;
            return report;
        }
        report.status = DrawingStatus::pictured;
        report.picture = svg;
        // Noted only after success, so a refused or failed drawing does not block its name for a
        // later one.
        work.written.insert(svg);
        return report;
    } catch (const RunError& error) {
        // Set ahead of the split below, so refused and failed reports both carry the number.
        report.error_number = error.error_number;
        // Items that cannot be read as a drawing's header: no drawing, as
        // for the conversion.
        const int n = error.error_number;
        if (n == 2 || n == 6 || n == 13 || n == 62) {
            report.status = DrawingStatus::refused;
            report.failure = Failure::header_unreadable;
            return report;
        }
        report.status = DrawingStatus::failed;
        report.failure = Failure::run_error;
        return report;
    }
}

}  // namespace jw
