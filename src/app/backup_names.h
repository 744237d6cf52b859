// The names of backups as cp --backup makes them: a control word, a suffix,
// and the name the backup of a drawing gets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jw {

// none: no backup; simple: NAME + suffix; numbered: NAME.~N~; existing:
// numbered where the drawing already has a numbered backup, else simple.
enum class BackupControl { none, numbered, existing, simple };

struct BackupRule {
    BackupControl control = BackupControl::existing;
    std::string suffix = ".bak";
};

// The control a word names: none/off, numbered/t, existing/nil,
// simple/never, or any beginning of one of them that names it alone; empty
// for any other word.
std::optional<BackupControl> backup_control_named(std::string_view word);

// The control words, for a usage error: "'none', 'off', ...".
std::string backup_control_words();

// The name the next backup of the drawing at `path` takes: simple, the path
// and the suffix; numbered, "PATH.~N~" with N one above the highest of the
// drawing's numbered backups in its directory (1 when none). Never called
// with none. The directory is listed once for all its drawings, again when
// asked (`look_again`: another program may have made backups meanwhile).
std::string backup_name(const std::string& path, const BackupRule& rule, bool look_again = false);

// Notes a backup made under a name backup_name gave, for the next one.
void backup_made(const std::string& backup);

// Forgets the listing: a new run looks at the directories afresh.
void forget_backup_listing();

}  // namespace jw
