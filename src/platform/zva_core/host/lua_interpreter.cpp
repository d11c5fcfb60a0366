/* The Lua state of the agent. `print` is replaced by one that writes to the stream
 * kept in the registry under kOutKey: the output stream of the RunScript call in
 * progress, standard output otherwise. Nothing with a destructor lives across a call
 * that may raise a Lua error (the state is plain C Lua and unwinds with longjmp). */
#include "zva_core/lua_interpreter.h"

#include <iostream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>

#include <lua.hpp>

#include "zva_core/log_trace.h"

namespace ZvaCore {

namespace {

// Its value is never read.
const char kOutKey = 'o'; /* its address is the registry key */

// A missing or nil entry makes lua_touserdata give null, so output goes to std::cout; the stack is
// left as it was.
std::ostream *CurrentOut(lua_State *L)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kOutKey);
    void *p = lua_touserdata(L, -1);
    lua_pop(L, 1);
    return p != nullptr ? static_cast<std::ostream *>(p) : &std::cout;
}

// Converts each argument with luaL_tolstring (so __tostring counts) and pops each converted string
// again: print(1, "a") writes "1\ta\n". Returns no values.
int Print(lua_State *L)
{
    std::ostream *out = CurrentOut(L);
    int n = lua_gettop(L);
    for (int i = 1; i <= n; i++) {
        size_t len = 0;
        const char *s = luaL_tolstring(L, i, &len); /* may raise: nothing to unwind here */
        if (i > 1)
            out->put('\t');
        out->write(s, static_cast<std::streamsize>(len));
        lua_pop(L, 1);
    }
    out->put('\n');
    return 0;
}

/* Message handler: the message (or a description of a non-text error) and the
 * traceback below it. */
int Traceback(lua_State *L)
{
    // lua_tostring also turns a number into text.
    const char *msg = lua_tostring(L, 1);
    if (msg == nullptr) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
            msg = lua_tostring(L, -1);
        else
            msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    // Level 1 starts the traceback at the function that raised; the traceback, on top, is the
    // result.
    luaL_traceback(L, L, msg, 1);
    return 1;
}

// Runs only for an error outside any protected call; the message is flushed to standard error
// before the process ends.
int Panic(lua_State *L)
{
    const char *msg = lua_tostring(L, -1);
    fprintf(stderr, "unprotected error in Lua: %s\n", msg != nullptr ? msg : "?");
    fflush(stderr);
    return 0; /* Lua aborts */
}

// Order: front, then each bin part appended to bin, then the old value; empty pieces are skipped
// and ';' separates. front "/x/?.lua", bin "/b", own "./?.lua" give
// "/x/?.lua;/b/?.lua;/b/?/init.lua;./?.lua".
std::string JoinPaths(const std::string &front, const std::string &bin, const char *const *binParts,
                      const char *own)
{
    std::string result;
    auto add = [&result](const std::string &piece) {
        if (piece.empty())
            return;
        if (!result.empty())
            result += ';';
        result += piece;
    };
    add(front);
    if (!bin.empty()) {
        for (const char *const *p = binParts; *p != nullptr; p++)
            add(bin + *p);
    }
    // own is null when the old field is neither text nor a number.
    add(own != nullptr ? own : "");
    return result;
}

} // namespace

CLuaInterpreter::CLuaInterpreter(bool debug, const std::string &name, bool openLibs)
    : m_L(luaL_newstate()), m_name(name), m_debug(debug)
{
    // Nothing is yet owned, so throwing here leaks nothing.
    if (m_L == nullptr)
        throw std::bad_alloc();
    lua_atpanic(m_L, Panic);
    // Without openLibs the state has no libraries, and the Print replacement is not set as a
    // global either.
    if (openLibs) {
        luaL_openlibs(m_L);
        lua_pushcfunction(m_L, Print);
        lua_setglobal(m_L, "print");
    }
}

CLuaInterpreter::~CLuaInterpreter() { lua_close(m_L); }

bool CLuaInterpreter::SetPackagePaths(const std::string &bin, const std::string &path,
                                      const std::string &cpath)
{
    static const char *const kLuaParts[] = {"/?.lua", "/?/init.lua", nullptr};
    static const char *const kCParts[] = {"/?.so", "/lib/?.so", nullptr};
    lua_State *L = m_L;
    // Not a table means no package library; the pushed value is popped so the stack stays as it
    // was.
    if (lua_getglobal(L, "package") != LUA_TTABLE) {
        lua_pop(L, 1);
        return false;
    }
    lua_getfield(L, -1, "path");
    std::string newPath = JoinPaths(path, bin, kLuaParts, lua_tostring(L, -1));
    lua_pop(L, 1);
    lua_getfield(L, -1, "cpath");
    std::string newCpath = JoinPaths(cpath, bin, kCParts, lua_tostring(L, -1));
    lua_pop(L, 1);
    // The package table is at -2 once the new text is pushed.
    lua_pushlstring(L, newPath.data(), newPath.size());
    lua_setfield(L, -2, "path");
    lua_pushlstring(L, newCpath.data(), newCpath.size());
    lua_setfield(L, -2, "cpath");
    // Pops the package table, leaving the stack as on entry.
    lua_pop(L, 1);
    return true;
}

int CLuaInterpreter::RunScript(std::istream &in, int nargs, int nresults, const char *chunkName,
                               std::ostream &out)
{
    lua_State *L = m_L;
    std::string label = chunkName != nullptr && *chunkName != '\0' ? chunkName : m_name;
    m_errorInfo.clear();
    // Three slots for the handler, the registry read and the stream pointer. On failure the
    // arguments are dropped when that many are present.
    if (!lua_checkstack(L, 3)) {
        lua_pop(L, nargs > 0 && lua_gettop(L) >= nargs ? nargs : 0);
        m_errorInfo = label + ": Lua stack overflow";
        return LUA_ERRMEM;
    }
    // Nothing is popped here: the arguments are absent or the count is invalid.
    if (nargs < 0 || lua_gettop(L) < nargs) {
        m_errorInfo = label + ": " + std::to_string(nargs) + " arguments wanted on the stack";
        return LUA_ERRRUN;
    }
    std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only a stream error counts; reaching the end of the stream is normal.
    if (in.bad()) {
        lua_pop(L, nargs);
        m_errorInfo = label + ": cannot read the chunk";
        return LUA_ERRFILE;
    }
    if (m_debug)
        ZVA_TRACE("Lua", "Running chunk '%s' (%zu bytes)", label.c_str(), code.size());

    // The "=" prefix makes Lua show the label as it stands in messages and tracebacks.
    std::string luaName = "=" + label;
    // Mode "t" refuses binary chunks.
    int status = luaL_loadbufferx(L, code.data(), code.size(), luaName.c_str(), "t");
    if (status != LUA_OK) {
        const char *msg = lua_tostring(L, -1);
        m_errorInfo = msg != nullptr ? msg : "(error object is not a string)";
        // The load error left one message above the arguments; both go.
        lua_pop(L, 1 + nargs);
        if (m_debug)
            ZVA_TRACE("Lua", "Chunk '%s' does not load: %s", label.c_str(), m_errorInfo.c_str());
        return status;
    }
    /* args.. chunk -> handler chunk args.. */
    int handler = lua_gettop(L) - nargs;
    // With nargs 2 and top 5 (args at 3 and 4, chunk at 5), handler is 3: the first rotate brings
    // the chunk to 3, the push and second rotate put Traceback at 3, chunk at 4, args at 5 and 6.
    lua_rotate(L, handler, 1);
    lua_pushcfunction(L, Traceback);
    lua_rotate(L, handler, 1);

    // The previous stream is kept so a RunScript started while another runs gives the outer stream
    // back afterwards.
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kOutKey);
    void *previousOut = lua_touserdata(L, -1);
    lua_pop(L, 1);
    // Only a pointer is stored; out must not outlive this call, hence the restore below.
    lua_pushlightuserdata(L, &out);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kOutKey);

    // On success nresults values sit above the handler; on failure one value, the handler's
    // message and traceback.
    status = lua_pcall(L, nargs, nresults, handler);

    // Flushes so what the chunk printed reaches out before the caller reads it.
    out.flush();
    if (previousOut != nullptr)
        lua_pushlightuserdata(L, previousOut);
    else
        lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kOutKey);

    if (status != LUA_OK) {
        const char *msg = lua_tostring(L, -1);
        m_errorInfo = msg != nullptr ? msg : "(error object is not a string)";
        lua_pop(L, 1);
    }
    // Removing the handler moves the results down into its slot, so only the results are left
    // above what was below the arguments.
    lua_remove(L, handler);
    if (m_debug)
        ZVA_TRACE("Lua", "Chunk '%s' ended with status %d", label.c_str(), status);
    return status;
}

} // namespace ZvaCore
