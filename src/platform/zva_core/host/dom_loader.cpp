/* The Lua archive loader: a searcher in package.searchers that looks a module up in
 * the ".zve" zip archives listed in "app.lua.zippath". Module "a.b" is the entry
 * "a/b.lua" or "a/b/init.lua"; archives are tried in list order, each opened for the
 * search. The searcher's upvalue is a userdata holding a reference to the settings
 * tree, released by its __gc. C++ values live only inside Search, which returns
 * before anything can raise a Lua error. */
#include <string.h>

#include <string>
#include <vector>

#include <lua.hpp>

#include "zip_util.h"
#include "zva_core/dom.h"

namespace ZvaCore {

namespace {

const char *const kRefMeta = "ZvaCore.DomRef";
const uint64_t kMaxModuleSize = 16 * 1024 * 1024;

int ReleaseRef(lua_State *L)
{
    CDom **ref = static_cast<CDom **>(luaL_checkudata(L, 1, kRefMeta));
    if (*ref != nullptr) {
        (*ref)->Release();
        *ref = nullptr;
    }
    return 0;
}

struct SearchResult {
    enum { NotFound, Found, Failed } outcome = NotFound;
    std::string message; /* the not-found lines or the failure */
    std::string where;   /* "archive:entry" */
};

/* Looks for the module; on success its chunk is on the Lua stack. */
SearchResult Search(lua_State *L, const CDom &dom, const char *module)
{
    SearchResult result;
    std::string list;
    if (!dom.Get(CDom::kZippathKey, list) || list.empty())
        return result;
    std::string base = module;
    for (char &c : base) {
        if (c == '.')
            c = '/';
    }
    const std::string candidates[2] = {base + ".lua", base + "/init.lua"};

    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string::npos)
            end = list.size();
        std::string archive = list.substr(pos, end - pos);
        pos = end + 1;
        if (archive.empty())
            continue;
        unzFile zf = unzOpen64(archive.c_str());
        for (const std::string &entry : candidates) {
            if (zf == nullptr || unzLocateFile(zf, entry.c_str(), 1) != UNZ_OK) {
                if (!result.message.empty())
                    result.message += "\n\t";
                result.message += "no file '" + entry + "' in archive '" + archive + "'";
                continue;
            }
            std::string code, error;
            result.where = archive + ":" + entry;
            if (!ReadCurrentEntry(zf, code, kMaxModuleSize, error)) {
                result.outcome = SearchResult::Failed;
                result.message = "error loading module '" + std::string(module) + "' from '" +
                                 result.where + "': " + error;
            } else {
                std::string chunkName = "@" + result.where;
                if (luaL_loadbufferx(L, code.data(), code.size(), chunkName.c_str(), "t") == LUA_OK) {
                    result.outcome = SearchResult::Found;
                } else {
                    const char *msg = lua_tostring(L, -1);
                    result.outcome = SearchResult::Failed;
                    result.message = "error loading module '" + std::string(module) + "' from '" +
                                     result.where + "':\n\t" + (msg != nullptr ? msg : "?");
                    lua_pop(L, 1);
                }
            }
            unzClose(zf);
            return result;
        }
        if (zf != nullptr)
            unzClose(zf);
    }
    return result;
}

int Searcher(lua_State *L)
{
    const char *module = luaL_checkstring(L, 1);
    CDom **ref = static_cast<CDom **>(luaL_checkudata(L, lua_upvalueindex(1), kRefMeta));
    if (*ref == nullptr)
        return 0;
    int outcome;
    {
        SearchResult r = Search(L, **ref, module);
        outcome = r.outcome;
        if (r.outcome == SearchResult::Found)
            lua_pushlstring(L, r.where.data(), r.where.size());
        else
            lua_pushlstring(L, r.message.data(), r.message.size());
    }
    if (outcome == SearchResult::Failed)
        return lua_error(L);
    if (outcome == SearchResult::Found)
        return 2; /* the chunk and its place */
    return lua_rawlen(L, -1) > 0 ? 1 : 0;
}

} // namespace

void CDom::RegisterLoader(lua_State *L)
{
    if (L == nullptr)
        return;
    if (lua_getglobal(L, "package") != LUA_TTABLE) {
        lua_pop(L, 1);
        return;
    }
    if (lua_getfield(L, -1, "searchers") != LUA_TTABLE) {
        lua_pop(L, 2);
        return;
    }
    CDom **ref = static_cast<CDom **>(lua_newuserdatauv(L, sizeof(CDom *), 0));
    *ref = nullptr;
    if (luaL_newmetatable(L, kRefMeta)) {
        lua_pushcfunction(L, ReleaseRef);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    AddRef();
    *ref = this;
    lua_pushcclosure(L, Searcher, 1);

    /* After the preload and Lua-file searchers, before the C ones. */
    lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -2));
    lua_Integer at = n < 2 ? n + 1 : 3;
    for (lua_Integer i = n; i >= at; i--) {
        lua_rawgeti(L, -2, i);
        lua_rawseti(L, -3, i + 1);
    }
    lua_rawseti(L, -2, at);
    lua_pop(L, 2);
}

} // namespace ZvaCore
