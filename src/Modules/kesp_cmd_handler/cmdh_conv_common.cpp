/* What the configuration converters share: the agent text conversion and the lookups
 * over the agent's id-object lists. */
#include <string.h>

#include <glib.h>

#include <string>

#include "cmdh_convert.h"

bool cmdh_agent_text(const wxString &text, std::string *out)
{
    if (text.empty()) {
        out->clear();
        return true;
    }
    wxScopedCharBuffer buffer = text.utf8_str();
    /* wx encodes even surrogates and code points beyond U+10FFFF; GLib's check refuses
     * them, an empty result and a NUL inside. */
    if (buffer.data() == nullptr || buffer.length() == 0 ||
        !g_utf8_validate(buffer.data(), static_cast<gssize>(buffer.length()), nullptr))
        return false;
    out->assign(buffer.data(), buffer.length());
    return true;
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
