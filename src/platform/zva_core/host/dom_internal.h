/* What the host part's files share about the settings tree beyond its header. */
#ifndef ZVA_HOST_DOM_INTERNAL_H
#define ZVA_HOST_DOM_INTERNAL_H

#include <string>

namespace ZvaCore {

/* A text value of the process settings tree (the first root); false when there is
 * no such tree or the key holds no text. */
bool ReadProcessSetting(const char *key, std::string &out);

} // namespace ZvaCore

#endif
