// How file items are gathered from a byte source, as a template: a source
// whose type is known where it is read (a drawing's bytes in memory) is read
// without a call for each byte; read_text_item and read_number_item read any
// source through the same rules.
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>

#include "system/items.h"
#include "system/run_error.h"

namespace jw::file_items {

inline constexpr int end_of_data = ByteSource::end_of_data;

// A source that can show the bytes read_char would give next, as far as it
// holds them in memory and short of its end, and pass over some of them.
template <typename Source>
concept holds_bytes_in_hand = requires(Source& source, std::size_t n) {
    { source.in_hand() } -> std::convertible_to<std::string_view>;
    source.pass_over(n);
};

// After a CR: disk files (and the pipe device) use up an LF that follows.
template <typename Source>
void item_line_end(Source& source) {
    if (!source.is_disk_file()) return;
    int c = source.read_char();
    if (c != end_of_data && c != '\n') source.unread_char();
}

// Gathers one file item byte by byte, up to its end and past what ends it.
template <typename Source>
Text gather_item(Source& source, ItemKind kind) {
    bool number = kind == ItemKind::number;
    // A disk file ends; a device may not (one that gives NULs or blanks for
    // ever would keep the item growing by nothing). So a device gets at most
    // as many bytes for one item as an item may hold, dropped ones included.
    std::size_t taken = 0;
    const bool disk_file = source.is_disk_file();
    auto take = [&]() {
        if (!disk_file && ++taken > static_cast<std::size_t>(max_text_length)) raise_error(err::illegal_function_call);
        return source.read_char();
    };
    int c = take();
    while (c == ' ') c = take();
    if (c == end_of_data) raise_error(err::input_past_end);

    Text item;
    auto keep = [&item](int b) {
        if (item.size() >= static_cast<std::size_t>(max_text_length)) raise_error(err::illegal_function_call);
        item.push_back(static_cast<char>(b));
    };

    enum class Ending { comma, carriage_return, blank, closing_quote, end_of_data } ending;
    if (!number && c == '"') {
        // A quoted text item ends only at the next double quote.
        keep(c);
        for (;;) {
            c = take();
            if (c == end_of_data) {
                ending = Ending::end_of_data;
                break;
            }
            if (c == 0) continue;
            keep(c);
            if (c == '"') {
                ending = Ending::closing_quote;
                break;
            }
        }
    } else {
        bool after_lf = false;
        for (;; c = take()) {
            if (c == end_of_data) {
                ending = Ending::end_of_data;
                break;
            }
            if (c == 0) continue;
            if (c == '\n') {
                // Dropped from a text item; number reading passes over it.
                if (number) keep(c);
                after_lf = true;
                continue;
            }
            if (c == '\r') {
                if (after_lf) {  // LFs then CR: not a line end, and the CR goes too
                    after_lf = false;
                    continue;
                }
                ending = Ending::carriage_return;
                break;
            }
            after_lf = false;
            if (c == ',') {
                ending = Ending::comma;
                break;
            }
            if (number && c == ' ') {
                ending = Ending::blank;
                break;
            }
            keep(c);
            if constexpr (holds_bytes_in_hand<Source>) {
                // The bytes after it that the source has in hand, as far as
                // the item keeps them as they are (NULs passed over): taken
                // at once, as the byte-by-byte rules above would take them.
                if (!disk_file) continue;
                const std::string_view run = source.in_hand();
                const auto kept_as_is = [number](char b) {
                    return b != 0 && b != '\n' && b != '\r' && b != ',' && !(number && b == ' ');
                };
                std::size_t k = 0;
                for (;;) {
                    while (k < run.size() && run[k] == 0) ++k;   // NULs, passed over
                    const std::size_t start = k;
                    while (k < run.size() && kept_as_is(run[k])) ++k;
                    // As far as the item has room: the byte beyond is kept, and
                    // raises the error, by the rules above.
                    const std::size_t room = static_cast<std::size_t>(max_text_length) - item.size();
                    if (k - start > room) k = start + room;
                    item.append(run.data() + start, k - start);
                    if (k == start + room || k == run.size() || run[k] != 0) break;
                }
                source.pass_over(k);
            }
        }
    }

    switch (ending) {
        case Ending::comma:
        case Ending::end_of_data:
            break;
        case Ending::carriage_return:
            item_line_end(source);
            break;
        case Ending::blank:
        case Ending::closing_quote:
            c = take();
            while (c == ' ') c = take();
            if (c == '\r')
                item_line_end(source);
            else if (c != ',' && c != end_of_data)
                source.unread_char();
            break;
    }
    return item;
}


template <typename Source>
Text read_text_item(Source& source) {
    return scan_text_item(gather_item(source, ItemKind::text), 0).item;
}

template <typename Source>
Number read_number_item(Source& source) {
    return narrow_to_number(text_to_number(gather_item(source, ItemKind::number)));
}

}  // namespace jw::file_items
