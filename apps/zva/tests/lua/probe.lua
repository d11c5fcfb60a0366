-- The test application module of zv_agent: init prints the command line as "arg",
-- main prints each setting named after "--" as "key=value:type" and returns
-- ZVA_PROBE_MAIN (0 when unset); init returns ZVA_PROBE_INIT the same way and
-- shutdown ZVA_PROBE_SHUTDOWN.
-- With ZVA_PROBE_OUT every line is appended to that file instead (a background
-- worker's standard output is the null device), and init first prints the process
-- id as "pid=N". With ZVA_PROBE_ONCE set to a file name, init returns
-- ZVA_PROBE_FIRST_INIT when that file does not exist yet, and makes it.
-- ZVA_PROBE_SIGINT: main sends SIGINT to its own process and waits up to 5 s for it
-- to end (returning 9 if it does not). ZVA_PROBE_SHUTDOWN_SLEEP: shutdown waits that
-- many seconds (in a child process) after printing "shutdown".
-- ZVA_PROBE_SPIN: main never returns by itself: after printing "spinning" it runs a
-- busy Lua loop for that many seconds and then returns 9. ZVA_PROBE_SELF_TERM: main
-- first sends SIGTERM to its own process (with 2, from a background job 1 s later and a
-- second one a second after that, while main waits inside C for a command that sleeps
-- 20 s; with "late", from a background job 1 s later, by when main waits inside C). ZVA_PROBE_BLOCK:
-- main opens that FIFO for reading, which blocks inside C until a writer comes (the
-- Lua hook cannot run there).
-- ZVA_PROBE_SHUTDOWN_SPIN: shutdown runs a busy Lua loop for that many seconds.
-- ZVA_PROBE_CHILD: main runs a command that sleeps 40 s (os.execute, so main waits
-- inside C), with the command's pid written to that file first. ZVA_PROBE_ERROR: main
-- raises a Lua error with that text. ZVA_PROBE_JOBS names a folder: main first
-- writes the blocked-signal line of a command run through os.execute and through
-- io.popen to "sigblk", and leaves three sleeps running in the background (a
-- background job, a job in a subshell, a job started through io.popen), each writing
-- its pid to "jobs", and one in a session of its own, whose pid goes to "own"; it
-- prints what os.execute and io.popen's close answer for commands that exit 3 and 4.
-- ZVA_PROBE_EXIT (with ZVA_PROBE_JOBS): after the jobs, main leaves a command open
-- through io.popen (its pid in "open") and calls os.exit with that code ("true" and
-- "false" as booleans), with the close argument when ZVA_PROBE_EXIT_CLOSE is set; with
-- ZVA_PROBE_EXIT_PCALL it calls it through pcall and goes on ("exit caught", then a
-- command). ZVA_PROBE_INIT_ERROR: init raises a Lua error with that text;
-- ZVA_PROBE_INIT_EXIT: init calls os.exit with that code. ZVA_PROBE_INIT_BLOCK: init
-- prints its session id as "session=N" and opens that FIFO for reading (blocks).
-- ZVA_PROBE_EXIT_COROUTINE: main runs an outer coroutine that calls a long busy
-- function through pcall in an endless loop; the first call resumes an inner coroutine,
-- which calls os.exit with that code ("after exit" if the loop ever ends).
-- ZVA_PROBE_ORPHANS=N: main leaves N short jobs in the background, each beside an
-- os.execute and an io.popen whose results it checks, and one job that says who its
-- parent is once its shell has returned; then it waits up to 10 s for its process to
-- have no ended child left and prints "orphans wrong=W adopted=A zombies=Z" (W results
-- not Lua's own for "exit 3" and "exit 4", A whether the job's parent was the agent, Z
-- ended children of the agent left).
-- ZVA_PROBE_POLL=SECONDS: main prints "polling" and then waits in short calls for
-- ever, as a script that polls does: os.execute of a sleep of that many seconds, again
-- and again. ZVA_PROBE_POLL_HOW: "lines" reads the lines a command writes that often
-- instead (a read inside C; the command runs in a session of its own), "coroutine"
-- runs the os.execute loop in a coroutine.
local M = {}

local out_path = os.getenv("ZVA_PROBE_OUT")

local function say(text)
  if out_path then
    local f = assert(io.open(out_path, "a"))
    f:write(text, "\n")
    f:close()
  else
    print(text)
    io.stdout:flush() -- a process ended with _exit keeps what was said
  end
end

local function code_of(name)
  return tonumber(os.getenv(name) or "0")
end

local function own_pid()
  return assert(io.open("/proc/self/stat")):read("l"):match("^(%d+)")
end

function M.init()
  if out_path then
    say("pid=" .. own_pid())
  end
  local lo = 0
  while arg[lo - 1] ~= nil do lo = lo - 1 end
  for i = lo, #arg do
    say(string.format("arg[%d]=%s", i, tostring(arg[i])))
  end
  say("dom0=" .. tostring(rawequal(dom0, dom)))
  local once = os.getenv("ZVA_PROBE_ONCE")
  if once then
    local f = io.open(once, "r")
    if f then
      f:close()
    else
      assert(io.open(once, "w")):close()
      say("init once")
      return code_of("ZVA_PROBE_FIRST_INIT")
    end
  end
  local init_error = os.getenv("ZVA_PROBE_INIT_ERROR")
  if init_error then
    error(init_error)
  end
  local init_exit = os.getenv("ZVA_PROBE_INIT_EXIT")
  if init_exit then
    os.exit(tonumber(init_exit))
  end
  local init_block = os.getenv("ZVA_PROBE_INIT_BLOCK")
  if init_block then
    local stat = assert(io.open("/proc/self/stat")):read("l")
    say("session=" .. stat:match("^%d+ %(.*%) %a %d+ %d+ (%d+)"))
    local f = io.open(init_block, "r")
    if f then f:close() end
  end
  return code_of("ZVA_PROBE_INIT")
end

function M.main()
  for i = 1, #arg do
    local key = arg[i]
    say(string.format("%s=%s:%s", key, tostring(dom:Get(key)), dom:Type(key) or "none"))
  end
  say("main")
  local jobs = os.getenv("ZVA_PROBE_JOBS")
  if jobs then
    os.execute("grep SigBlk /proc/self/status >> '" .. jobs .. "/sigblk'")
    local f = assert(io.open(jobs .. "/sigblk", "a"))
    f:write(io.popen("grep SigBlk /proc/self/status"):read("a"))
    f:close()
    -- the results are Lua's own
    say("execute=" .. table.concat({tostring(os.execute("exit 3"))}, " ")
        .. " " .. select(2, os.execute("exit 3")) .. " " .. select(3, os.execute("exit 3")))
    local p = io.popen("exit 4")
    local ok, how, code = p:close()
    say("popen=" .. tostring(ok) .. " " .. how .. " " .. code .. " " .. tostring(os.execute()))
    local sleep = "sh -c 'echo $$ >> " .. jobs .. "/jobs; exec sleep 60' </dev/null >/dev/null 2>&1"
    os.execute(sleep .. " &")
    os.execute("(" .. sleep .. ") &")
    io.popen(sleep .. " &"):close()
    os.execute("setsid sh -c 'echo $$ > " .. jobs .. "/own; exec sleep 60' </dev/null >/dev/null 2>&1 &")
    -- on once every job has said its pid (the own session's then made)
    local deadline = os.time() + 20
    repeat
      local text = (io.open(jobs .. "/jobs") or io.open("/dev/null")):read("a") or ""
      local own = (io.open(jobs .. "/own") or io.open("/dev/null")):read("a") or ""
      local _, lines = text:gsub("\n", "")
    until (lines >= 3 and own:match("%d")) or os.time() > deadline
    say("jobs")
    local exit_code = os.getenv("ZVA_PROBE_EXIT")
    if exit_code then
      local open = io.popen("sh -c 'echo $$ > " .. jobs .. "/open; exec sleep 60'")
      local deadline = os.time() + 20
      repeat
        local pid = (io.open(jobs .. "/open") or io.open("/dev/null")):read("a") or ""
      until pid:match("%d+\n") or os.time() > deadline
      local code = tonumber(exit_code)
      if exit_code == "true" or exit_code == "false" then code = exit_code == "true" end
      if os.getenv("ZVA_PROBE_EXIT_PCALL") then
        pcall(os.exit, code)
        say("exit caught")
        os.execute("true")
      else
        os.exit(code, os.getenv("ZVA_PROBE_EXIT_CLOSE") ~= nil)
      end
      say("after exit")
      open:close()
      return 9
    end
  end
  local exit_in_coroutine = os.getenv("ZVA_PROBE_EXIT_COROUTINE")
  if exit_in_coroutine then
    local outer = coroutine.wrap(function()
      local inner = coroutine.create(function() os.exit(tonumber(exit_in_coroutine)) end)
      local function busy()
        if inner then
          local first = inner
          inner = nil
          say("exiting in a coroutine")
          coroutine.resume(first)
        end
        for _ = 1, 10000000 do end
      end
      while true do pcall(busy) end
    end)
    pcall(outer)
    say("after exit")
    return 9
  end
  local orphans = tonumber(os.getenv("ZVA_PROBE_ORPHANS") or "")
  if orphans then
    local me = own_pid()
    local wrong = 0
    local function expect(code, ok, how, got)
      if ok or how ~= "exit" or got ~= code then wrong = wrong + 1 end
    end
    for _ = 1, orphans do
      os.execute("sleep 0.01 </dev/null >/dev/null 2>&1 &")
      expect(3, os.execute("exit 3"))
      expect(4, io.popen("exit 4"):close())
    end
    -- the popen's own shell has ended long before its close: still its status
    local p = io.popen("sh -c 'sleep 2.5; read -r p c s pp rest < /proc/$$/stat; echo $pp' &")
    local parent = p:read("l")
    local ok, how, code = p:close()
    if not ok or how ~= "exit" or code ~= 0 then wrong = wrong + 1 end
    local function zombies()
      local n = 0
      local f = io.popen("cat /proc/[0-9]*/stat 2>/dev/null")
      for line in f:lines() do
        local state, ppid = line:match("^%d+ %(.*%) (%a) (%d+)")
        if state == "Z" and ppid == me then n = n + 1 end
      end
      f:close()
      return n
    end
    local deadline = os.time() + 10
    local left = zombies()
    while left > 0 and os.time() < deadline do
      io.popen("sleep 0.2"):close()
      left = zombies()
    end
    say(string.format("orphans wrong=%d adopted=%s zombies=%d", wrong, tostring(parent == me), left))
  end
  if os.getenv("ZVA_PROBE_SIGINT") then
    -- io.popen leaves the signal dispositions alone (os.execute would ignore SIGINT).
    io.popen("kill -INT " .. own_pid()):close()
    local deadline = os.time() + 5
    while os.time() < deadline do end
    return 9
  end
  local self_term = os.getenv("ZVA_PROBE_SELF_TERM")
  if self_term == "2" then
    -- from a background job, by when main waits inside C for its command (sent by the
    -- command main waits for, the first could reach main before it waits, and end it)
    os.execute("(sleep 1; kill -TERM " .. own_pid() .. "; sleep 1; kill -TERM " .. own_pid() ..
      ") </dev/null >/dev/null 2>&1 &")
    os.execute("sleep 20")
  elseif self_term == "late" then
    os.execute("(sleep 1; kill -TERM " .. own_pid() .. ") </dev/null >/dev/null 2>&1 &")
  elseif self_term then
    io.popen("kill -TERM " .. own_pid()):close()
  end
  local child = os.getenv("ZVA_PROBE_CHILD")
  if child then
    say("child")
    os.execute("echo $$ > '" .. child .. "'; exec sleep 40 </dev/null >/dev/null 2>&1")
    say("child ended")
    return 9
  end
  local failure = os.getenv("ZVA_PROBE_ERROR")
  if failure then
    error(failure)
  end
  local block = os.getenv("ZVA_PROBE_BLOCK")
  if block then
    say("blocking")
    local f = io.open(block, "r")
    if f then f:close() end
    return 9
  end
  local poll = tonumber(os.getenv("ZVA_PROBE_POLL") or "")
  if poll then
    local how = os.getenv("ZVA_PROBE_POLL_HOW") or "execute"
    local sleep = string.format("sleep %g", poll)
    say("polling")
    if how == "lines" then
      -- in a session of its own, out of reach of the stop's SIGTERM to the worker's
      -- group; it ends at its next line once the agent is gone
      local f = io.popen("setsid sh -c 'while :; do " .. sleep .. "; echo tick; done'")
      while f:read("l") do end
    elseif how == "coroutine" then
      local co = coroutine.wrap(function() while true do os.execute(sleep) end end)
      co()
    else
      while true do os.execute(sleep) end
    end
    say("polled")
    return 9
  end
  local spin = os.getenv("ZVA_PROBE_SPIN")
  if spin then
    say("spinning")
    local deadline = os.time() + tonumber(spin)
    while os.time() < deadline do end
    say("spun")
    return 9
  end
  return code_of("ZVA_PROBE_MAIN")
end

function M.shutdown()
  say("shutdown")
  local wait = os.getenv("ZVA_PROBE_SHUTDOWN_SLEEP")
  if wait then
    io.popen("sleep " .. tonumber(wait)):close()
    say("shutdown slept")
  end
  local spin = os.getenv("ZVA_PROBE_SHUTDOWN_SPIN")
  if spin then
    local deadline = os.time() + tonumber(spin)
    while os.time() < deadline do end
    say("shutdown spun")
  end
  return code_of("ZVA_PROBE_SHUTDOWN")
end

return M
