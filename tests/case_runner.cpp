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

#include <memory>
#include <string>
#include <vector>

#include "case_table.h"
#include "op_log.h"
#include "run_tool.h"

using namespace hosttest;

namespace {

// Filled once by main before the tests are registered and freed after they have run. CaseTest
// holds just an index into it, so the cases must stay in place in between.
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
    s.env.push_back({"MTDSIM_TYPE", cases::chip_name(l.chip)});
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
    // The probe runs at most once per process, as its result replaces the -1 with 0 or 1 whatever
    // comes out. Later NAND cases use the stored answer.
    if (nand_support < 0) {
        Sandbox box;
        Setup s;
        s.parts = "dev_info:128k";
        cases::Layout nand;
        nand.chip = cases::Chip::nand;
        nand_settings(nand, s);
        // The program under test is replaced by this executable, whose main answers
        // --print-mtd-type before it touches gtest or the table.
        s.program = self_exe.c_str();
        s.argv0 = self_exe;
        s.args = {"--print-mtd-type"};
        const Run r = run_tool(box, s);
        // The newline is compared too because print_mtd_type prints one. A probe that fails or
        // prints another type counts as no NAND, and the NAND cases are then skipped rather than
        // failed.
        nand_support = r.status == 0 && r.out == std::to_string(MTD_NANDFLASH) + "\n";
    }
    return nand_support == 1;
}

// Built from pointer and length, so a NUL byte inside a case's text survives and is compared.
std::string as_string(const cases::Bytes &b) {
    return std::string(reinterpret_cast<const char *>(b.data), b.len);
}

// Turns a case's "sim KEY=VALUE" lines into stand-in settings.
void sim_settings(const cases::Case &c, const Sandbox &box, Setup &s) {
    // Fault lines are gathered here and set once after the loop: "sim fault=read#1=EIO" and "sim
    // fault=write#2=EIO" become one MTDSIM_FAULTS of "read#1=EIO,write#2=EIO".
    std::string faults;
    for (int i = 0; i < c.nsim; ++i) {
        const std::string kv = c.sim[i];
        // The split is at the first '=', as the value may hold more of them: "fault=read#2=EIO"
        // gives the key "fault" and the value "read#2=EIO". A setting without '=' has an empty
        // value.
        const size_t eq = kv.find('=');
        const std::string key = kv.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : kv.substr(eq + 1);
        if (key == "fault") {
            faults += (faults.empty() ? "" : ",") + value;
        } else if (key == "proc-text") {
            cases::Bytes text;
            char err[256];
            // A failed ASSERT returns from this function alone, so the callers of prepare look at
            // HasFatalFailure before they run anything.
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
        } else if (key == "sysfs") {
            s.env.push_back({"MTDSIM_SYSFS", value});
        } else if (key == "protect") {
            s.env.push_back({"MTDSIM_PROTECT", value});
        } else if (key == "erasesize") {
            s.erasesize = value;
        } else {
            // An unknown key fails the case, since a misspelt setting would otherwise leave the
            // tool running without the condition the case is about.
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
    if (l.nand())
        nand_settings(l, s);
    else if (l.chip != cases::Chip::nor)
        s.env.push_back({"MTDSIM_TYPE", cases::chip_name(l.chip)});
    // With false the image is the one the tool starts from: for a case with 'after' it is the
    // earlier case's expected end, otherwise the fills with the 'flash' patches on top.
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
    // closed is a bit mask by descriptor: "closed 0 2" gives 1 | 4 = 5, which yields 0 and 2 here.
    for (int fd = 0; fd < 3; ++fd)
        if (c.closed & (1u << fd))
            s.closed_fds.push_back(fd);
    sim_settings(c, box, s);
}

// Loads a table of one case from text; the reason in *why when refused.
bool load_text(const std::string &body, cases::Table *t, std::string *why) {
    // The body lands inside a case already bound to a layout of one partition, so it needs no 'on'
    // line. An empty body leaves a blank line, which the loader skips. After a refusal the table
    // may hold part of the case, so the caller frees it either way.
    Sandbox box;
    const std::string path = box.path("cases.txt");
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    fprintf(f, "layout one dev_info:64k\ncase c\n  on one\n%s\nend\n", body.c_str());
    fclose(f);
    char err[512] = "";
    const bool ok = cases::table_load(path.c_str(), t, err, sizeof err);
    *why = err;
    return ok;
}

// What a case may pin of the op log, and that a fault by number must pin the
// op it hits: a table that does not is refused.
TEST(CaseTable, faultsByNumberPinTheirOp) {
    const struct {
        const char *body;
        const char *refused; // part of the reason, or nullptr when it loads
    } rows[] = {
        {"sim fault=read#2=EIO\nlog read mtd2 0 8 = 8\nlog read mtd2 0 8 = EIO", nullptr},
        {"sim fault=read#2=EIO\nlog read mtd2 0 8 = EIO", "read#2"},
        {"sim fault=read#2=EIO", "read#2"},
        {"sim fault=read#2=EIO\nlog-only erase\nlog read mtd2 0 8 = EIO", "read#2"},
        {"sim fault=read#2=EIO\nlog-only read#2\nlog read mtd2 0 8 = EIO", nullptr},
        {"sim fault=read#2=EIO\nlog-only read#2", "read#2"},
        {"sim fault=read#2=EIO\nlog-only read#1\nlog read mtd2 0 8 = 8", "read#2"},
        {"sim fault=read#1=EIO,write#2=EIO\nlog-only read write\nlog read mtd2 0 8 = EIO\n"
         "log write mtd2 0 8 = 8",
         "write#2"},
        {"sim fault=read#1=EIO,write#2=EIO\nlog-only read write\nlog read mtd2 0 8 = EIO\n"
         "log write mtd2 0 8 = 8\nlog write mtd2 8 8 = EIO",
         nullptr},
        {"sim cut=2:after\nlog proc = ok\nlog open /dev/mtd2 O_RDONLY = ok\nlog cut", nullptr},
        {"sim cut=2:after\nlog-only open\nlog open /dev/mtd2 O_RDONLY = ok", "#2"},
        {"sim cut=2:after\nlog-only #2\nlog open /dev/mtd2 O_RDONLY = ok", nullptr},
        {"sim fault=read#1=EIO\nnolog", "read#1"},
        {"nolog\nlog-only erase", "nolog"},
        {"log-only erse", "unknown op kind"},
        {"log-only read#0", "bad count"},
        {"log-only", "log-only takes"},
        // A whole log leaves its seeks out; a case about a seek picks them.
        {"log seek mtd2 0 = 0\nlog read mtd2 0 8 = 8", "log-only seek"},
        {"log-only read\nlog seek mtd2 0 = 0", "log-only seek"},
        {"log-only seek read\nlog seek mtd2 0 = 0\nlog read mtd2 0 8 = 8", nullptr},
        {"sim fault=seek#1=EIO\nlog proc = ok", "seek#1"},
        {"sim fault=seek#1=EIO\nlog-only seek#1\nlog seek mtd2 0 = EIO", nullptr},
        // So does it leave out the locks; a case about them picks them.
        {"log flock mtd2 LOCK_EX = 0\nlog read mtd2 0 8 = 8", "log-only flock"},
        {"log-only read flock\nlog open /sys/class/mtd/mtd2/dev O_RDONLY = ok", "log-only sysfs"},
        {"log-only open\nlog close sys-mtd2 = 0", "log-only sysfs"},
        {"log-only sysfs flock\nlog open /sys/class/mtd/mtd2/dev O_RDONLY = ok\n"
         "log flock sys-mtd2 LOCK_EX = 0",
         nullptr},
        {"log-only #3\nlog flock mtd2 LOCK_EX = 0", nullptr},
        {"sim fault=flock#1=ENOLCK\nlog proc = ok", "flock#1"},
        // A cut by number, pinned by a whole log that ends with it.
        {"sim cut=4:after\nlog proc = ok\nlog read mtd2 0 8 = 8\nlog cut", nullptr},
        {"sim cut=4:after\nlog proc = ok\nlog read mtd2 0 8 = 8", "#4"},
    };
    for (const auto &r : rows) {
        cases::Table t;
        std::string why;
        const bool ok = load_text(r.body, &t, &why);
        if (r.refused) {
            EXPECT_FALSE(ok) << r.body;
            EXPECT_NE(why.find(r.refused), std::string::npos) << r.body << ": " << why;
        } else {
            EXPECT_TRUE(ok) << r.body << ": " << why;
        }
        cases::table_free(&t);
    }
}

// Each C library's expectation: the tokens in each one's words, plain lines
// for all, and musl's own lines and status where its getopt stops early.
TEST(CaseTable, expectationsPerCLibrary) {
    using cases::Libc;
    const std::string usage = "Usage: m [options]\nOptions:\n -r :\t\tread content from Config "
                              "flash partition\n -w content:\t\twrite content to Config flash "
                              "partition\n\n";
    const struct {
        const char *body;
        const char *glibc, *uclibc, *musl;
        int status, status_musl;
    } rows[] = {
        {"argv0 \"m\"\nstderr \"a\\n\"\nstderr @invalid x\nstatus 1",
         "a\nm: invalid option -- 'x'\n", "a\nm: invalid option -- x\n",
         "a\nm: unrecognized option: x\n", 1, 1},
        {"argv0 \"m\"\nstderr @needs-arg w", "m: option requires an argument -- 'w'\n",
         "m: option requires an argument -- w\n", "m: option requires an argument: w\n", 0, 0},
        {"argv0 \"m\"\nstderr @usage", usage.c_str(), usage.c_str(), usage.c_str(), 0, 0},
        {"stderr \"x\\n\"\nstderr.musl \"\"\nstatus 1\nstatus.musl 0", "x\n", "x\n", "", 1, 0},
        {"argv0 \"m\"\nstderr @invalid x\nstderr.musl \"\"\nstatus.musl 0",
         "m: invalid option -- 'x'\n", "m: invalid option -- x\n", "", 0, 0},
        {"stderr \"x\\n\"\nstderr.uclibc \"y\\n\"", "x\n", "y\n", "x\n", 0, 0},
    };
    auto text = [](const cases::Bytes &b) {
        return std::string(reinterpret_cast<const char *>(b.data), b.len);
    };
    for (const auto &r : rows) {
        cases::Table t;
        std::string why;
        ASSERT_TRUE(load_text(r.body, &t, &why)) << r.body << ": " << why;
        const cases::Case &c = t.cases[0];
        EXPECT_EQ(text(cases::case_stderr(c, Libc::glibc)), r.glibc) << r.body;
        EXPECT_EQ(text(cases::case_stderr(c, Libc::uclibc)), r.uclibc) << r.body;
        EXPECT_EQ(text(cases::case_stderr(c, Libc::musl)), r.musl) << r.body;
        EXPECT_EQ(cases::case_status(c, Libc::glibc), r.status) << r.body;
        EXPECT_EQ(cases::case_status(c, Libc::uclibc), r.status) << r.body;
        EXPECT_EQ(cases::case_status(c, Libc::musl), r.status_musl) << r.body;
        cases::table_free(&t);
    }
    for (const char *bad :
         {"stderr @usage\nstderr.uclibc \"x\"", "status.musl 256", "status.musl x"}) {
        cases::Table t;
        std::string why;
        EXPECT_FALSE(load_text(bad, &t, &why)) << bad;
        cases::table_free(&t);
    }
    cases::Libc l;
    EXPECT_TRUE(cases::libc_parse("musl", &l) && l == Libc::musl);
    EXPECT_FALSE(cases::libc_parse("bionic", &l));
}

TEST(CaseTable, logOnlyPicksLinesByKindAndNumber) {
    const char *const log[] = {
        "open /dev/mtd2 O_RDWR|O_SYNC = ok",
        "seek mtd2 0 = 0",
        "read mtd2 0 16 = 16",
        "erase mtd2 0 65536 = 0",
        "readx mtd2",
        "read mtd2 0 8 = 8",
        "write mtd2 0 8 = 8",
        "open /sys/class/mtd/mtd2/dev O_RDONLY = ok",
        "close sys-mtd2 = 0",
        "close mtd2 = 0",
        "flock mtd2 LOCK_EX = 0",
    };
    const int n = sizeof log / sizeof *log;
    const struct {
        const char *picks; // "" for the whole log
        std::vector<int> want;
    } rows[] = {
        {"", {0, 2, 3, 4, 5, 6, 9}}, // all but the seeks and the locks
        {"log-only flock", {10}},
        {"log-only seek", {1}},
        {"log-only erase write", {3, 6}},
        {"log-only open close", {0, 9}}, // the device's, not the sysfs entry's
        {"log-only sysfs", {7, 8}},
        {"log-only close#1", {9}},
        {"log-only read", {2, 5}}, // a longer first word is another kind
        {"log-only read#2", {5}},
        {"log-only read#3", {}},
        {"log-only #1 read#1 read", {0, 2, 5}},
        {"log-only #7 #5 #2", {1, 4, 6}},
    };
    for (const auto &r : rows) {
        cases::Table t;
        std::string why;
        // "readx" is no op kind of the stand-in; it only shows that a kind
        // is a whole first word.
        ASSERT_TRUE(load_text(r.picks, &t, &why)) << r.picks << ": " << why;
        bool keep[n];
        cases::log_pick(&t.cases[0], log, n, keep);
        std::vector<int> got;
        for (int i = 0; i < n; ++i)
            if (keep[i])
                got.push_back(i);
        EXPECT_EQ(got, r.want) << r.picks;
        cases::table_free(&t);
    }
}

class CaseTest : public testing::Test {
public:
    explicit CaseTest(int index) : index_(index) {}
    void TestBody() override {
        const cases::Case &c = table.cases[index_];
        const cases::Layout &l = table.layouts[c.layout];
        if (l.nand() && !stand_in_has_nand())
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
            std::vector<const char *> lines;
            for (const std::string &line : r.log)
                lines.push_back(line.c_str());
            std::unique_ptr<bool[]> keep(new bool[lines.size() + 1]);
            cases::log_pick(&c, lines.data(), static_cast<int>(lines.size()), keep.get());
            std::vector<std::string> picked;
            bool changed = false; // an erase or a write came before
            for (size_t i = 0; i < lines.size(); ++i) {
                if (keep[i])
                    picked.push_back(r.log[i]);
                // A read-back may cover more than the case expects: what
                // is read back is pinned by the bytes the flash holds after,
                // how much is read at the plan.
                const size_t k = picked.size() - 1;
                if (keep[i] && changed && k < static_cast<size_t>(c.nlog) &&
                    support::read_covers(r.log[i].c_str(), c.log[k]))
                    picked.back() = c.log[k];
                changed |= !r.log[i].compare(0, 6, "erase ") || !r.log[i].compare(0, 6, "write ");
            }
            const std::vector<std::string> want(c.log, c.log + c.nlog);
            std::string whole;
            for (const std::string &line : r.log)
                whole += "\n  " + line;
            EXPECT_EQ(picked, want)
                << (c.npicks ? "the op log's picked lines; the whole log:" : "the op log:")
                << whole;
        }
    }

private:
    int index_;
};

} // namespace

int main(int argc, char **argv) {
    // Handled before gtest and the table, since stand_in_has_nand expects the number and a newline
    // as the whole output.
    if (argc == 2 && !strcmp(argv[1], "--print-mtd-type"))
        return print_mtd_type();
    char exe[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length. If it
    // fails, argv[0] is used.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    self_exe = n > 0 ? std::string(exe, static_cast<size_t>(n)) : argv[0];
    testing::InitGoogleTest(&argc, argv);
    char err[512];
    // The table has to be read before RUN_ALL_TESTS, as it decides which tests are registered. One
    // that does not load ends the program with 2 before any test runs.
    if (!cases::table_load(CASES_FILE, &table, err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 2;
    }
    for (int i = 0; i < table.ncases; ++i) {
        std::string name = table.cases[i].name;
        // A case called "read twice" is registered as read_twice. The cast matters because isalnum
        // is not defined for negative char values.
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        // i is captured by value, as gtest calls the factory during RUN_ALL_TESTS, when the loop
        // is over; gtest then owns the object. The table's path and the case's line are given as
        // the test's location.
        testing::RegisterTest("Cases", name.c_str(), nullptr, nullptr, CASES_FILE,
                              table.cases[i].line,
                              [i]() -> testing::Test * { return new CaseTest(i); });
    }
    const int rc = RUN_ALL_TESTS();
    cases::table_free(&table);
    return rc;
}
