/* A command server on a scratch "ipc" folder with the fake command functions, and a
 * client that speaks the wire format, for the tests of libzvam. */
#ifndef ZVAM_TEST_UTIL_H
#define ZVAM_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <string>
#include <memory>
#include <thread>

#include "fake_commands.h"
#include "zv_test_support.h"
#include "zvam/zvam.h"
#include "zvam/zvam_testing.h"
#include "zvam_wire.h"

/* One connection; Call sends a request and reads its reply. */
class TestClient {
public:
    explicit TestClient(const std::string &path) {
        std::string error;
        m_fd = zvam::wire::Connect(path, &error);
        EXPECT_GE(m_fd, 0) << error;
        m_reader.reset(new zvam::wire::LineReader(m_fd));
    }
    ~TestClient() {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Send(const std::string &line) { return zvam::wire::WriteAll(m_fd, line); }
    /* The next line; empty when the server closed or nothing came in 5 s. */
    std::string Read(int timeout_ms = 5000) {
        std::string line;
        if (m_reader->ReadLine(&line, timeout_ms) != zvam::wire::LineReader::kLine)
            return std::string();
        return line;
    }
    /* A request with args given as JSON text (or empty); the reply is parsed into r. */
    bool Call(zvam::wire::Reply &r, const std::string &cmd, const std::string &vm = "",
              const std::string &args_json = "") {
        cJSON *args = args_json.empty() ? nullptr : cJSON_Parse(args_json.c_str());
        EXPECT_TRUE(args_json.empty() || args) << args_json;
        std::string line = zvam::wire::MakeRequest(cmd, vm, args);
        cJSON_Delete(args);
        if (!Send(line))
            return false;
        std::string reply = Read();
        std::string error;
        bool ok = !reply.empty() && r.Parse(reply, &error);
        EXPECT_TRUE(ok) << cmd << ": " << reply << " " << error;
        return ok;
    }
    int Fd() const { return m_fd; }
    void Close() {
        close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    std::unique_ptr<zvam::wire::LineReader> m_reader;
};

/* am_cmd_handler() on its own thread over dir/ipc. */
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake_commands::Reset();
        m_ipc = m_dir / "ipc";
        zvam_testing::SetIpcFolder(m_ipc);
        am_cmd_handler_stop = 0;
    }
    void TearDown() override {
        StopServer();
        zvam_testing::SetIpcFolder("");
        fake_commands::Reset();
    }
    void StartServer() {
        m_server = std::thread([] { am_cmd_handler(); });
        ASSERT_TRUE(WaitFor([&] { return SocketReady(); })) << "no socket in " << m_ipc;
    }
    void StopServer() {
        if (!m_server.joinable())
            return;
        __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE);
        m_server.join();
        am_cmd_handler_stop = 0;
    }
    bool SocketReady() const {
        struct stat st;
        return lstat(SocketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    std::string SocketPath() const { return m_ipc + "/zvam.sock"; }

    ScratchDir m_dir;
    std::string m_ipc;
    std::unique_ptr<zvam_testing::Sinks> m_sinks{new zvam_testing::Sinks()};
    std::thread m_server;
};

#endif
