// Runs every case of the command-line table against the real binary under
// the host MTD stand-in: stderr byte for byte, nothing on stdout, the exit
// status, the whole flash image after, and the op log where a case gives one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "run_tool.h"

using namespace hosttest;

namespace {

cases::Table table;
std::string self_exe;  // this program, re-run under the stand-in as a probe
int nand_support = -1; // 1: the stand-in reports NAND when asked; -1: not probed yet

// Probe mode: prints the MTD type MEMGETINFO reports for /dev/mtd0.
int print_mtd_type() {
    const int fd = open("/dev/mtd0", O_RDONLY);
    mtd_info_user info;
    if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0)
        return 1;
    printf("%u\n", static_cast<unsigned>(info.type));
    close(fd);
    return 0;
}

std::string join(const cases::Marks &m) {
    std::string s;
    for (int i = 0; i < m.n; ++i)
        s += (i ? "," : "") + std::to_string(m.at[i]);
    return s;
}

// The stand-in settings of a NAND layout: the chip's geometry and faults.
void nand_settings(const cases::Layout &l, Setup &s) {
    s.erasesize = std::to_string(cases::nand_block_size);
    s.env.push_back({"MTDSIM_TYPE", "nand"});
    s.env.push_back({"MTDSIM_PAGE_SIZE", std::to_string(cases::nand_page_size)});
    s.env.push_back({"MTDSIM_OOB_SIZE", std::to_string(cases::nand_oob_size)});
    const std::pair<const char *, const cases::Marks *> marks[] = {
        {"MTDSIM_BAD_BLOCKS", &l.bad},
        {"MTDSIM_ECC_FAILED", &l.ecc_failed},
        {"MTDSIM_ECC_CORRECTED", &l.ecc_corrected},
    };
    for (const auto &m : marks)
        if (m.second->n)
            s.env.push_back({m.first, join(*m.second)});
}

// Whether the stand-in takes MTDSIM_TYPE=nand: it ignored the setting
// before it learnt NAND, and kept serving NOR.
bool stand_in_has_nand() {
    if (nand_support < 0) {
        Sandbox box;
        Setup s;
        s.parts = "dev_info:128k";
        nand_settings(cases::Layout(), s);
        s.program = self_exe.c_str();
        s.argv0 = self_exe;
        s.args = {"--print-mtd-type"};
        const Run r = run_tool(box, s);
        nand_support = r.status == 0 && r.out == std::to_string(MTD_NANDFLASH) + "\n";
    }
    return nand_support == 1;
}

std::string as_string(const cases::Bytes &b) {
    return std::string(reinterpret_cast<const char *>(b.data), b.len);
}

// Turns a case's "sim KEY=VALUE" lines into stand-in settings.
void sim_settings(const cases::Case &c, const Sandbox &box, Setup &s) {
    std::string faults;
    for (int i = 0; i < c.nsim; ++i) {
        const std::string kv = c.sim[i];
        const size_t eq = kv.find('=');
        const std::string key = kv.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : kv.substr(eq + 1);
        if (key == "fault") {
            faults += (faults.empty() ? "" : ",") + value;
        } else if (key == "proc-text") {
            cases::Bytes text;
            char err[256];
            ASSERT_TRUE(cases::bytes_parse(value.c_str(), text, err, sizeof err)) << err;
            const std::string path = box.path("proc_mtd");
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fwrite(text.data, 1, text.len, f);
            fclose(f);
            free(text.data);
            s.env.push_back({"MTDSIM_PROC", "file:" + path});
        } else if (key == "proc") {
            s.env.push_back({"MTDSIM_PROC", value});
        } else if (key == "nodes") {
            s.env.push_back({"MTDSIM_NODES", value});
        } else if (key == "strict") {
            s.env.push_back({"MTDSIM_STRICT", value});
        } else if (key == "cut") {
            s.env.push_back({"MTDSIM_CUT", value});
        } else if (key == "protect") {
            s.env.push_back({"MTDSIM_PROTECT", value});
        } else if (key == "erasesize") {
            s.erasesize = value;
        } else {
            FAIL() << "unknown sim setting " << kv;
        }
    }
    if (!faults.empty())
        s.env.push_back({"MTDSIM_FAULTS", faults});
}

// The stand-in setup of a case: its layout, initial flash, arguments and
// settings.
void prepare(const cases::Case &c, const Sandbox &box, hosttest::Setup &s) {
    const cases::Layout &l = table.layouts[c.layout];
    s.parts = l.text;
    if (l.chip == cases::Chip::nand)
        nand_settings(l, s);
    uint8_t *before = cases::case_image(&table, &c, false);
    ASSERT_TRUE(before);
    s.image.assign(before, before + l.total);
    free(before);
    s.argv0 = as_string(c.argv0);
    for (int i = 0; i < c.nargs; ++i)
        s.args.push_back(as_string(c.args[i]));
    if (c.nodes_sub)
        s.env.push_back({"MTDSIM_NODES", "sub"});
    if (c.no_proc)
        s.env.push_back({"MTDSIM_PROC", "none"});
    sim_settings(c, box, s);
}

class CaseTest : public testing::Test {
public:
    explicit CaseTest(int index) : index_(index) {}
    void TestBody() override {
        const cases::Case &c = table.cases[index_];
        const cases::Layout &l = table.layouts[c.layout];
        if (l.chip == cases::Chip::nand && !stand_in_has_nand())
            GTEST_SKIP() << "the MTD stand-in serves no NAND yet (MEMGETINFO under "
                            "MTDSIM_TYPE=nand does not report MTD_NANDFLASH)";
        Sandbox box;
        hosttest::Setup s;
        if (c.after >= 0) {
            // The earlier case leaves the flash this one starts from, as
            // across a power cycle on the device.
            hosttest::Setup first;
            prepare(table.cases[c.after], box, first);
            if (HasFatalFailure())
                return;
            run_tool(box, first);
        }
        prepare(c, box, s);
        if (HasFatalFailure())
            return;
        uint8_t *after = cases::case_image(&table, &c, true);
        ASSERT_TRUE(after);
        const std::vector<uint8_t> want(after, after + l.total);
        free(after);

        const hosttest::Run r = run_tool(box, s, c.after >= 0);
        SCOPED_TRACE("tests/cases.txt:" + std::to_string(c.line));
        EXPECT_EQ(escape(r.err), escape(as_string(c.err)));
        EXPECT_EQ(r.out, "") << "nothing may go to stdout";
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        std::vector<std::pair<std::string, uint32_t>> parts;
        for (int i = 0; i < l.nparts; ++i)
            parts.push_back({l.parts[i].name, l.parts[i].size});
        EXPECT_EQ(image_diff(want, r.image, parts), "");
        if (c.has_log) {
            std::vector<std::string> log(c.log, c.log + c.nlog);
            EXPECT_EQ(r.log, log);
        }
    }

private:
    int index_;
};

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && !strcmp(argv[1], "--print-mtd-type"))
        return print_mtd_type();
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    self_exe = n > 0 ? std::string(exe, static_cast<size_t>(n)) : argv[0];
    testing::InitGoogleTest(&argc, argv);
    char err[512];
    if (!cases::table_load(CASES_FILE, &table, err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 2;
    }
    for (int i = 0; i < table.ncases; ++i) {
        std::string name = table.cases[i].name;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        testing::RegisterTest("Cases", name.c_str(), nullptr, nullptr, CASES_FILE,
                              table.cases[i].line,
                              [i]() -> testing::Test * { return new CaseTest(i); });
    }
    const int rc = RUN_ALL_TESTS();
    cases::table_free(&table);
    return rc;
}
