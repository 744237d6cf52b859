#include "app/main_screen.h"

namespace jw {

// Placeholder until the program flow lands.
void run_program(Run&) {}

int run_to_end(Run& run) {
    run.life.end_actions.push_back([&run] { close_all_files(run.files); });
    try {
        run_program(run);
    } catch (const RunError& error) {
        return error_stop(run.life, error);
    } catch (const BreakRequest&) {
        return break_stop(run.life);
    } catch (const SignalStop& stop) {
        return signal_stop(run.life, stop.signal_number);
    }
    return end_program(run.life);
}

}  // namespace jw
