// Messages on stderr. Each message leaves the process in one write, so lines
// from the tool and the C library never interleave mid-line, also where
// stderr is unbuffered.
#pragma once

#include <stddef.h>
#include <string.h>

namespace mtdtext {

struct Piece {
    Piece(const char *s) : text(s), len(strlen(s)) {}
    Piece(const char *s, size_t n) : text(s), len(n) {}
    const char *text;
    size_t len;
};

// A literal's piece, its length known when compiled: for the two lines
// every -w prints, where a strlen for each piece cost more than the rest.
template <size_t N> Piece literal(const char (&s)[N]) {
    return Piece(s, N - 1);
}

constexpr size_t say_max_pieces = 8;

void say_pieces(const Piece *pieces, size_t count);

// say("content=", Piece(text, len), "\n")
template <typename... T> void say(const T &...parts) {
    static_assert(sizeof...(parts) <= say_max_pieces, "one writev takes this many pieces");
    const Piece pieces[] = {Piece(parts)...};
    say_pieces(pieces, sizeof...(parts));
}

} // namespace mtdtext
