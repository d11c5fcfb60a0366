/* The Lua side of the agent host: the interpreter is made and prepared (package
 * paths, the settings tree as "dom0" and "dom", the archive loader, "arg"), the
 * application module named after the application is required, and its init, main
 * and shutdown methods are run. Every step yields an int; 0 lets the next one run,
 * anything else ends the sequence and becomes the program's exit code. */
#include <limits.h>
#include <math.h>

#include <iostream>
#include <sstream>
#include <string>

#include <lua.hpp>

#include "slb3/slb.h"
#include "zva_app.h"
#include "zva_core/dom.h"
#include "zva_core/log_trace.h"
#include "zva_core/lua_interpreter.h"

namespace {

#define APPL_TRACE(...) ZVA_TRACE("Appl", __VA_ARGS__)

std::string Utf8(const wxString &s) { return std::string(s.utf8_str().data()); }

/* The top of the stack as an int: 0 when it is not a number, clamped to int. */
int TopAsCode(lua_State *L)
{
    if (!lua_isnumber(L, -1))
        return 0;
    if (lua_isinteger(L, -1)) {
        lua_Integer v = lua_tointeger(L, -1);
        return v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : static_cast<int>(v));
    }
    lua_Number d = lua_tonumber(L, -1);
    if (isnan(d))
        return 0;
    return d < INT_MIN ? INT_MIN : (d > INT_MAX ? INT_MAX : static_cast<int>(d));
}

/* Reads the three path settings before anything can raise. */
struct PackagePaths {
    std::string bin, path, cpath;
};

} // namespace

int CAgentApp::OnRun()
{
    int code = InitScript();
    if (code == 0)
        code = RunAppMethod("main");
    if (code == 0)
        code = RunAppMethod("shutdown");
    return code;
}

int CAgentApp::InitScript()
{
    ExpandZippath();
    m_lua = new ZvaCore::CLuaInterpreter(false, Utf8(GetAppName() + ".lua"), true);

    lua_State *L = m_lua->GetState();
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, SetupLua, 1);
    int status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) {
        const char *msg = lua_tostring(L, -1);
        std::cerr << "Error setting up Lua:" << std::endl << (msg != nullptr ? msg : "?") << std::endl;
        lua_pop(L, 1);
        return status;
    }
    int code = RunChunkString("zvaAppModule = require([[" + GetAppName() + "]]);");
    if (code != 0)
        return code;
    return RunAppMethod("init");
}

int CAgentApp::SetupLua(lua_State *L)
{
    luaL_checkversion(L);
    CAgentApp *app = static_cast<CAgentApp *>(lua_touserdata(L, lua_upvalueindex(1)));
    luaL_argcheck(L, app != nullptr, 1, "no application object");
    luaL_argcheck(L, app->m_lua != nullptr && app->m_lua->GetState() == L, 1, "not the application's state");

    {
        PackagePaths paths;
        app->m_dom->Get("app.path.bin", paths.bin);
        app->m_dom->Get("app.lua.path", paths.path);
        app->m_dom->Get("app.lua.cpath", paths.cpath);
        app->m_lua->SetPackagePaths(paths.bin, paths.path, paths.cpath);
    }

    SLB::push(L, app->m_dom);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "dom0");
    lua_setglobal(L, "dom");
    app->m_dom->RegisterLoader(L);

    /* "arg": the words after "--" from 1 on, the application name at 0, the words
     * before it at negative indices. */
    int argc = app->argc;
    int e = argc;
    for (int i = 0; i < argc; i++) {
        if (app->argv[i] == "--") {
            e = i;
            break;
        }
    }
    luaL_checkstack(L, argc, "too many arguments to script");
    lua_createtable(L, argc, 1);
    for (int i = 0; i < argc; i++) {
        {
            std::string word = Utf8(i == e ? app->GetAppName() : app->argv[i]);
            lua_pushlstring(L, word.data(), word.size());
        }
        lua_rawseti(L, -2, i - e);
    }
    if (e == argc) {
        {
            std::string name = Utf8(app->GetAppName());
            lua_pushlstring(L, name.data(), name.size());
        }
        lua_rawseti(L, -2, 0);
    }
    lua_setglobal(L, "arg");
    return 0;
}

int CAgentApp::RunChunk(std::istream &in, std::ostream &out, const wxString &name)
{
    std::string chunk = Utf8(name);
    APPL_TRACE("Running chunk '%s'", chunk.c_str());
    int code = m_lua->RunScript(in, 0, 1, chunk.c_str(), out);
    if (code == 0) {
        lua_State *L = m_lua->GetState();
        code = TopAsCode(L);
        lua_pop(L, 1);
    }
    APPL_TRACE("Chunk produced a return value of %d", code);
    return code;
}

int CAgentApp::RunChunkString(const wxString &text)
{
    std::istringstream in(Utf8(text));
    int code = RunChunk(in, std::cout, GetAppName());
    if (code != 0)
        std::cerr << m_lua->GetErrorInfo() << std::endl;
    return code;
}

int CAgentApp::RunAppMethod(const char *method)
{
    APPL_TRACE("Running app's Lua method '%s'", method);
    wxString m(method);
    return RunChunkString("if type(zvaAppModule." + m + ") == 'function' then return zvaAppModule." + m +
                          "(); else return 0; end;");
}
