// SPDX-License-Identifier: Apache-2.0
// A serial line's parity and the words for it: none, even or odd, or their
// letters N, E and O (as in "8N1", and as libmodbus takes them), in any
// case. The one parser of --parity for the host, the gateway and the
// simulator; plain C++, no Qt.
#ifndef BRANNOC_PROTOCOL_PARITY_H
#define BRANNOC_PROTOCOL_PARITY_H

#include <string_view>

namespace brannoc::protocol {

// Each parity's value is its letter.
enum class Parity : char { None = 'N', Even = 'E', Odd = 'O' };

struct ParityWord {
    const char *word;
    Parity parity;
};

inline constexpr ParityWord kParityWords[] = {
    {"none", Parity::None},
    {"even", Parity::Even},
    {"odd", Parity::Odd},
};

constexpr char parityLetter(Parity parity) { return static_cast<char>(parity); }

constexpr const char *parityWord(Parity parity) {
    for (const ParityWord &w : kParityWords)
        if (w.parity == parity) return w.word;
    return "";
}

namespace detail {
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace detail

// none, even, odd, N, E or O, in any case, and nothing around it: false
// for any other text, and *parity is left as it was.
constexpr bool parseParity(std::string_view text, Parity *parity) {
    for (const ParityWord &w : kParityWords) {
        const std::string_view word(w.word);
        bool same = text.size() == word.size();
        for (size_t i = 0; same && i < text.size(); ++i) same = detail::asciiLower(text[i]) == word[i];
        if (text.size() == 1) same = detail::asciiLower(text[0]) == detail::asciiLower(parityLetter(w.parity));
        if (same) {
            *parity = w.parity;
            return true;
        }
    }
    return false;
}

}  // namespace brannoc::protocol

#endif  // BRANNOC_PROTOCOL_PARITY_H
