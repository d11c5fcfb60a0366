/* Shared by the host part's tests: wx set up once per test program, and a wx log
 * target that keeps what is logged while it lives. */
#ifndef ZVA_HOST_TEST_ENV_H
#define ZVA_HOST_TEST_ENV_H

#include <mutex>
#include <string>
#include <vector>

#include <wx/log.h>

/* Keeps every message logged through wx while it lives (it is the active target). */
class WxLogCapture : public wxLog {
public:
    WxLogCapture();
    ~WxLogCapture() override;
    std::vector<std::string> Lines() const;
    bool Contains(const std::string &text) const;
    size_t Count(const std::string &text) const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) override;

private:
    wxLog *m_previous;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

#endif
