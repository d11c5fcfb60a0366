/* What the configuration converters share: the agent text conversion and the lookups
 * over the agent's id-object lists. */
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include <glib.h>

#include <string>

#include "cmdh_convert.h"

bool cmdh_agent_text(const wxString &text, std::string *out)
{
    out->clear();
    if (text.empty())
        return true;
#if wxUSE_UNICODE_WCHAR && WCHAR_MAX > 0xFFFF
    /* The text's own UTF-32 units, measured, then encoded in place (the hot path of
     * the list of suspicious objects); surrogates, values beyond U+10FFFF and NUL are
     * refused. */
    const wchar_t *units = text.wx_str();
    size_t length = text.length();
    size_t bytes = 0;
    for (size_t i = 0; i < length; i++) {
        uint32_t c = static_cast<uint32_t>(units[i]);
        if (c - 1 < 0x7F)
            bytes += 1;
        else if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return false;
        else
            bytes += c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    out->resize(bytes);
    char *p = &(*out)[0];
    for (size_t i = 0; i < length; i++) {
        uint32_t c = static_cast<uint32_t>(units[i]);
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | c >> 6);
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *p++ = static_cast<char>(0xE0 | c >> 12);
            *p++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<char>(0xF0 | c >> 18);
            *p++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
            *p++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
#else
    wxScopedCharBuffer buffer = text.utf8_str();
    /* GLib's check refuses what UTF-8 cannot hold, an empty result and a NUL inside. */
    if (buffer.data() == nullptr || buffer.length() == 0 ||
        !g_utf8_validate(buffer.data(), static_cast<gssize>(buffer.length()), nullptr))
        return false;
    out->assign(buffer.data(), buffer.length());
    return true;
#endif
}

int count_idobject(const ZvaCore::XMLObjectList &list)
{
    return static_cast<int>(list.Children().size());
}

int get_idobject_index(int32_t id, const ZvaCore::XMLObjectList &list)
{
    const std::vector<ZvaCore::XMLObject *> &items = list.Children();
    for (size_t i = 0; i < items.size(); i++) {
        auto *item = dynamic_cast<const ZvaCore::CIdObject *>(items[i]);
        if (item != nullptr && item->Id.Get() == id)
            return static_cast<int>(i);
    }
    return -1;
}

ZvaCore::CIdObject *find_idobject(int32_t id, const ZvaCore::XMLObjectList &list)
{
    int index = get_idobject_index(id, list);
    if (index < 0)
        return nullptr;
    return dynamic_cast<ZvaCore::CIdObject *>(list.Children()[static_cast<size_t>(index)]);
}

bool find_items(int32_t id, const ZvaCore::XMLObjectList &list, std::string *items)
{
    auto *item = dynamic_cast<ZvaPluginAm::CAmItemList *>(find_idobject(id, list));
    if (item == nullptr)
        return false;
    return cmdh_agent_text(item->Items.Get(), items);
}
