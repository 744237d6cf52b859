// A small driver of the terminal layer: a screen like the main screen (both
// frames, the title, colour swatches with arrows), one typed answer, and
// what the answer asks for:
//   ERR   - an error stop with error 53
//   BUSY  - a long run of count updates (many prints, few frames), then a
//           question; the first press of a key during the run is typed ahead
//   HOLD  - a run of counts that holds signals back like the rewrite pass
//   other - a normal end after the answer is shown
// It exercises the layer on a real terminal before the whole program does.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "host/terminal.h"
#include "system/answers.h"
#include "system/console.h"
#include "system/run_error.h"

namespace {

using jw::Console;

void show_screen(Console& console) {
    jw::clear_screen(console);
    jw::draw_box(console, 60, 5, 200, 250, 7, false);
    jw::locate(console, 2, 10);
    jw::print_text(console, "\x8A\xC2\x8B\xAB", true);  // 環境
    for (int colour = 1; colour <= 6; ++colour) {
        jw::locate(console, 5 + colour, 10);
        jw::set_colour(console, colour);
        jw::print_number(console, colour, false);
        jw::print_text(console, "\x81\xA8\x81\xA1\x81\xA1\x81\xA1", true);  // →■■■
    }
    jw::set_colour(console, 7);
    jw::locate(console, 13, 11);
    jw::print_text(console, "\x90\xFC\x90\x94\x81\xA8", false);  // 線数→
    jw::print_number(console, 12, true);
    jw::draw_box(console, 240, 1, 560, 80, 1, true);
    jw::locate(console, 2, 35);
    jw::print_text(console, "\x82\x69\x82\x76\x81\x40\x82\x62\x82\x60\x82\x63", true);  // ＪＷ　ＣＡＤ
}

void count_up(Console& console, long records) {
    for (long n = 1; n <= records; ++n) {
        jw::locate(console, 22, 10);
        jw::print_number(console, static_cast<float>(n), false);
    }
}

int run(Console& console, jw::ProcessLife& life) {
    show_screen(console);
    jw::locate(console, 20, 10);
    jw::Text answer = jw::ask_text(console, "FILE NAME=");
    jw::locate(console, 21, 10);
    jw::print_text(console, "ANSWER=[" + answer + "]", true);
    if (answer == "ERR") jw::raise_error(53);
    if (answer == "BUSY") {
        auto start = std::chrono::steady_clock::now();
        count_up(console, 1000000);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::fprintf(stderr, "counted in %lld ms\n", static_cast<long long>(took.count()));
        jw::locate(console, 23, 10);
        jw::ask_text(console, "AGAIN=");
    }
    if (answer == "HOLD") {
        count_up(console, 3000000);
        jw::locate(console, 23, 10);
        jw::print_text(console, "DONE", true);
        if (int signal_number = console.host->pending_signal()) return jw::signal_stop(life, signal_number);
    }
    return jw::end_program(life);
}

}  // namespace

int main() {
    Console console;
    jw::ProcessLife life;
    int status = 0;
    auto host = jw::start_up(console, status);
    if (!host) return status;
    console.host = host.get();
    life.console = &console;
    life.host = host.get();
    try {
        return run(console, life);
    } catch (const jw::BreakRequest&) {
        return jw::break_stop(life);
    } catch (const jw::SignalStop& stop) {
        return jw::signal_stop(life, stop.signal_number);
    } catch (const jw::RunError& error) {
        return jw::error_stop(life, error);
    }
}
