/* A second, independent reading of the list-text rule, to compare the configuration
 * unit's splitter with: the text is taken as runs of commas between runs of other bytes.
 * In a run of n commas, every three give one literal comma of the current item and a
 * remainder of one or two separates items, once; a remainder at the end of the text
 * after a non-empty item gives one more, empty item. Items longer than 1023 bytes fail
 * the whole text; empty items are kept only when blanks are allowed; a text that yields
 * no item (or an empty text) gives none. */
#ifndef SCANCTRL_SPLIT_REFERENCE_H
#define SCANCTRL_SPLIT_REFERENCE_H

#include <stddef.h>

#include <optional>
#include <string>
#include <vector>

inline std::optional<std::vector<std::string>> ReferenceSplit(const std::string &text,
                                                              bool allow_blank)
{
    const size_t kMaxItem = 1023;
    std::vector<std::string> items;
    std::string item;
    bool failed = false;
    auto take = [&](const std::string &value) {
        if (allow_blank || !value.empty())
            items.push_back(value);
    };
    size_t i = 0;
    while (i < text.size()) {
        size_t run = 0;
        while (i < text.size() && text[i] == ',') {
            run++;
            i++;
        }
        item.append(run / 3, ',');
        bool separator = run % 3 != 0;
        if (i == text.size()) {
            failed |= item.size() > kMaxItem;
            bool trailing = separator && !item.empty();
            take(item);
            if (trailing)
                take("");
            item.clear();
            break;
        }
        if (separator) {
            failed |= item.size() > kMaxItem;
            take(item);
            item.clear();
        }
        while (i < text.size() && text[i] != ',')
            item.push_back(text[i++]);
        if (i == text.size()) {
            failed |= item.size() > kMaxItem;
            take(item);
            item.clear();
        }
    }
    if (text.empty() || failed || items.empty())
        return std::nullopt;
    return items;
}

#endif
