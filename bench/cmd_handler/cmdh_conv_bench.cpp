// The suspicious-object list of a global configuration (100 000 objects): conversion
// of the agent's list, writing the file and comparing it with the one in place, for a
// first pass (no file yet: the new file is flushed and renamed into place) and for an
// unchanged second pass (the file stays), side by side with one plain write(2) of the
// same bytes followed by a block compare with an equal file. The goal is a first and a
// second pass within twice the plain pass. The two halves of a pass are also measured
// apart (the conversion alone, the write and compare alone): the conversion's cost is
// reading 100 000 agent objects, which the plain pass does not do. Also the conversion
// of one VM with four AM configurations over the full week (time per VM). Runs in a
// scratch folder under TMPDIR. Every fixture (the agent's list, the VM) is built and
// one pass made before timing starts: the figures are those of steady passes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmdh_convert.h"
#include "kespcommon/kesp_log.h"

namespace {

constexpr int kObjects = 100000;

struct Folder {
    std::string path;
    Folder()
    {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/cmdhbench.XXXXXX";
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr || chdir(buffer.data()) != 0)
            abort();
        path = buffer.data();
    }
    ~Folder()
    {
        for (const char *name : {QUOREL_CDF_DAT, QUOREL_CDF_TMP, QUOREL_UDF_DAT, QUOREL_UDF_TMP, "plain.a",
                                 "plain.b"})
            unlink(name);
        if (chdir("/") != 0 || rmdir(path.c_str()) != 0)
            perror("cleanup");
    }
};

ZvaPluginAm::CZaVoziriZazuva &Agent()
{
    static ZvaPluginAm::CZaVoziriZazuva *agent = [] {
        auto *g = new ZvaPluginAm::CZaVoziriZazuva;
        char text[48];
        for (int i = 0; i < kObjects; i++) {
            ZvaPluginAm::CSuspiciousObject &o = g->SuspiciousObjects.Add();
            snprintf(text, sizeof(text), "Rule_%d", i);
            o.RuleName.Set(wxString::FromUTF8(text));
            snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(i) * 2654435761u);
            o.FilterCRC.Set(wxString::FromUTF8(text));
            snprintf(text, sizeof(text), "%08x%032x", i, i);
            o.SHA1.Set(wxString::FromUTF8(text));
            o.Action.Set(static_cast<uint32_t>(i % 6));
            o.SourceType.Set(0);
            o.ExpireTime.Set(1700000000 + i);
        }
        return g;
    }();
    return *agent;
}

/* Conversion, write, compare (and rename when different): one list pass. */
void ListPass(int &changed)
{
    std::vector<quorel_config *> cdf, udf;
    if (!convert_quorel_list_config(Agent().SuspiciousObjects, cdf, udf))
        abort();
    if (write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, cdf, changed) != 0)
        abort();
    quorel_free_entries(cdf);
    quorel_free_entries(udf);
}

void BM_ListFirstPass(benchmark::State &state)
{
    Folder folder;
    KESP_LOG_MASK_SET(0);
    int warm = 0;
    ListPass(warm);
    for (auto _ : state) {
        state.PauseTiming();
        unlink(QUOREL_CDF_DAT);
        state.ResumeTiming();
        int changed = 0;
        ListPass(changed);
        if (changed != 1)
            abort();
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}

void BM_ListUnchangedPass(benchmark::State &state)
{
    Folder folder;
    KESP_LOG_MASK_SET(0);
    int changed = 0;
    ListPass(changed);
    for (auto _ : state) {
        changed = 0;
        ListPass(changed);
        if (changed != 0)
            abort();
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}

/* The two halves of a pass: the conversion of the agent's list alone, and the write
 * and compare of already converted entries (unchanged file). */
void BM_ListConversionOnly(benchmark::State &state)
{
    KESP_LOG_MASK_SET(0);
    Agent();
    for (auto _ : state) {
        std::vector<quorel_config *> cdf, udf;
        if (!convert_quorel_list_config(Agent().SuspiciousObjects, cdf, udf))
            abort();
        quorel_free_entries(cdf);
        quorel_free_entries(udf);
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}

void BM_ListWriteUnchangedOnly(benchmark::State &state)
{
    Folder folder;
    KESP_LOG_MASK_SET(0);
    std::vector<quorel_config *> cdf, udf;
    if (!convert_quorel_list_config(Agent().SuspiciousObjects, cdf, udf))
        abort();
    int changed = 0;
    if (write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, cdf, changed) != 0)
        abort();
    for (auto _ : state) {
        changed = 0;
        if (write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, cdf, changed) != 0 || changed != 0)
            abort();
    }
    quorel_free_entries(cdf);
    quorel_free_entries(udf);
    state.SetItemsProcessed(state.iterations() * kObjects);
}

/* The peer: one write of the file's bytes and a block compare with an equal file. */
void BM_PlainWriteAndCompare(benchmark::State &state)
{
    Folder folder;
    std::string bytes(4 + static_cast<size_t>(kObjects) * QUOREL_ENTRY_SIZE, 'q');
    for (const char *name : {"plain.b"}) {
        int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            abort();
        close(fd);
    }
    for (auto _ : state) {
        int fd = open("plain.a", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            abort();
        close(fd);
        int a = open("plain.a", O_RDONLY), b = open("plain.b", O_RDONLY);
        char block_a[1024], block_b[1024];
        bool same = true;
        for (;;) {
            ssize_t na = read(a, block_a, sizeof(block_a)), nb = read(b, block_b, sizeof(block_b));
            if (na != nb || memcmp(block_a, block_b, static_cast<size_t>(na > 0 ? na : 0)) != 0) {
                same = false;
                break;
            }
            if (na <= 0)
                break;
        }
        close(a);
        close(b);
        benchmark::DoNotOptimize(same);
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}

ZvaPluginAm::CAmVmConfig &Vm()
{
    static ZvaPluginAm::CAmVmConfig *vm = [] {
        auto *v = new ZvaPluginAm::CAmVmConfig;
        for (int i = 0; i < 4; i++) {
            ZvaPluginAm::CAmConfig &c = v->AmConfigs.Add();
            c.Id.Set(i + 1);
            c.Name.Set(wxString::FromUTF8("config"));
            c.ActionMode.Set(2);
            c.FileSelection.Set(3);
            c.ExtListId.Set(1);
            c.ScanDirListId.Set(2);
            ZvaPluginAm::CAmSchedule &s = v->Schedules.Add();
            s.Id.Set(i + 1);
            wxString hours(168, '0');
            for (int h = i; h < 168; h += 4)
                hours[static_cast<size_t>(h)] = '1';
            s.Hours.Set(hours); /* the four together cover every hour */
            ZvaPluginAm::CAmAssignment &a = v->Assignments.Add();
            a.Kind.Set(0);
            a.AntiMalwareId.Set(i + 1);
            a.Priority.Set(i);
            a.ScheduleId.Set(i + 1);
        }
        ZvaPluginAm::CAmItemList &ext = v->ExtLists.Add();
        ext.Id.Set(1);
        ext.Items.Set(wxString::FromUTF8("doc,xls,exe,dll,zip"));
        ZvaPluginAm::CAmItemList &dir = v->DirLists.Add();
        dir.Id.Set(2);
        dir.Items.Set(wxString::FromUTF8("/srv,/home,/var/www"));
        /* A full week at a priority that loses every hour. */
        ZvaPluginAm::CAmSchedule &full = v->Schedules.Add();
        full.Id.Set(9);
        full.Hours.Set(wxString(168, '1'));
        ZvaPluginAm::CAmAssignment &loser = v->Assignments.Add();
        loser.Kind.Set(0);
        loser.AntiMalwareId.Set(1);
        loser.Priority.Set(100);
        loser.ScheduleId.Set(9);
        for (int kind : {1, 2}) {
            ZvaPluginAm::CAmAssignment &a = v->Assignments.Add();
            a.Kind.Set(kind);
            a.AntiMalwareId.Set(kind);
        }
        return v;
    }();
    return *vm;
}

void BM_ConvertVm(benchmark::State &state)
{
    KESP_LOG_MASK_SET(0);
    Vm();
    for (auto _ : state) {
        kesp_vm_config *v = convert_vm_config("bench-vm", Vm(), 0);
        if (v == nullptr || v->n_am_config != 4)
            abort();
        kesp_event_free_vm_config(v);
    }
}

BENCHMARK(BM_PlainWriteAndCompare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFirstPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListUnchangedPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListConversionOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListWriteUnchangedOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertVm)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
