// SPDX-License-Identifier: MIT
// extract --jobs: the threads change nothing but the time. Files, their dates, messages and exit
// status are those of one thread, on an archive with every kind of outcome.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qvarc/qvarc_run.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using qvarctest::MakeMember;
using qvarctest::Qvarc;
using qvarctest::Result;
using testsupport::Bytes;
using testsupport::FromHex;
using testsupport::ScratchDir;

// Many members in several folders; among them names that land on one, unsafe names, damaged
// members and members whose names an older file holds.
Bytes ManyOutcomes() {
    std::vector<writer::Member> members;
    for (int i = 0; i < 600; ++i) {
        const std::string folder = i % 3 == 0 ? "" : "DIR" + std::to_string(i % 7) + "\\";
        const Bytes data =
            writer::MakeCorpus(i % 2 ? writer::Kind::Text : writer::Kind::Executable,
                               static_cast<size_t>(50 + i * 37 % 3000), static_cast<uint32_t>(i));
        members.push_back(MakeMember(folder + "F" + std::to_string(i) + ".BIN", data, i % 5 != 0,
                                     0x21A26000 + static_cast<uint32_t>(i)));
        if (i % 50 == 7)
            members.push_back(MakeMember(folder + "f" + std::to_string(i) + ".bin",
                                         data));  // lands on the same name
        if (i % 90 == 11) members.push_back(MakeMember("..\\UP" + std::to_string(i), data));
        if (i % 70 == 13) {
            writer::Member bad = MakeMember("DIR1\\BAD" + std::to_string(i) + ".BIN", data);
            bad.blocks = {FromHex("80 FF 0F")};
            bad.originalSize = 3;
            members.push_back(bad);
        }
    }
    return writer::BuildArchive(members);
}

// Every file below a folder: its bytes and modified time, by name.
using Tree = std::map<std::string, std::pair<std::string, long long>>;

// The names whose files differ between two trees, for the failure's message.
std::string Differences(const Tree& a, const Tree& b) {
    std::string names;
    for (const auto& [name, file] : a)
        if (!b.count(name) || b.at(name) != file) names += " " + name;
    for (const auto& [name, file] : b)
        if (!a.count(name)) names += " +" + name;
    return names;
}

Tree TreeOf(const fs::path& root) {
    Tree tree;
    for (const std::string& name : qvarctest::FilesUnder(root)) {
        struct stat st {};
        stat((root / name).c_str(), &st);
        const Bytes bytes = testsupport::ReadFile(root / name);
        tree[name] = {std::string(bytes.begin(), bytes.end()), static_cast<long long>(st.st_mtime)};
    }
    return tree;
}

// Each run in a folder of its own that holds the same older files, its name the same length.
Result ExtractWith(const fs::path& dir, const std::string& jobs, const std::string& policy,
                   const fs::path& out) {
    fs::create_directories(out / "DIR1");
    testsupport::WriteFile(out / "F3.BIN", testsupport::BytesOf("older"));
    testsupport::WriteFile(out / "DIR1" / "F1.BIN", testsupport::BytesOf("older"));
    for (const fs::path& older : {out / "F3.BIN", out / "DIR1" / "F1.BIN"})
        fs::last_write_time(older, fs::file_time_type{});  // the same in every run's folder
    std::vector<std::string> args = {"extract", "--jobs", jobs, "-d", out.string(), "a.qva"};
    if (!policy.empty()) args.insert(args.begin() + 1, policy);
    return Qvarc(args, dir);
}

TEST(Jobs, ExtractGivesTheTreeAndTheWordsOfOneThread) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.qva", ManyOutcomes());
    for (const std::string policy : {"", "-f", "--collisions=rename"}) {
        SCOPED_TRACE(policy);
        const Result one = ExtractWith(dir.path(), "1", policy, dir.path() / ("o1" + policy));
        for (const std::string jobs : {"2", "8", "33"}) {
            SCOPED_TRACE(jobs);
            const fs::path out = dir.path() / ("o" + jobs.substr(0, 1) + policy);
            const Result many = ExtractWith(dir.path(), jobs, policy, out);
            EXPECT_EQ(many.status, one.status);
            std::string said = many.out;
            const std::string from = out.string(), to = (dir.path() / ("o1" + policy)).string();
            for (size_t at; (at = said.find(from)) != std::string::npos;)
                said.replace(at, from.size(), to);
            EXPECT_EQ(said, one.out);
            EXPECT_EQ(many.err, one.err);
            EXPECT_EQ(Differences(TreeOf(out), TreeOf(dir.path() / ("o1" + policy))), "");
            fs::remove_all(out);
        }
        EXPECT_NE(one.err.find("refused"), std::string::npos);
        EXPECT_NE(one.err.find("BAD13.BIN"), std::string::npos);
    }
}

TEST(Jobs, TestAndListSayTheSameForEveryCount) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.qva", ManyOutcomes());
    for (const std::vector<std::string>& options : {std::vector<std::string>{"test"},
                                                    {"test", "-v", "--hash", "sha256"},
                                                    {"test", "--json", "--hash", "crc32"},
                                                    {"list", "--hash", "md5"}}) {
        std::vector<std::string> args = options;
        args.push_back("a.qva");
        auto with = [&](const std::string& jobs) {
            std::vector<std::string> a = args;
            a.insert(a.begin() + 1, {"--jobs", jobs});
            return Qvarc(a, dir.path());
        };
        const Result one = with("1");
        EXPECT_EQ(one.status, 2);
        EXPECT_NE((one.out + one.err).find("BAD13.BIN"), std::string::npos);
        for (const char* jobs : {"2", "8", "33"}) {
            const Result many = with(jobs);
            EXPECT_EQ(many.status, one.status) << jobs;
            EXPECT_EQ(many.out, one.out) << jobs;
            EXPECT_EQ(many.err, one.err) << jobs;
        }
    }
}

// Into an empty folder: a folder that one thread makes for a damaged member is removed again
// once empty, and no member of another thread that goes into it is lost with it.
TEST(Jobs, FoldersOfDamagedMembersTakeNoOtherMemberWithThem) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.qva", ManyOutcomes());
    auto with = [&](const std::string& jobs) {
        return Qvarc({"extract", "--jobs", jobs, "-d", "out" + jobs, "a.qva"}, dir.path());
    };
    const Result one = with("1");
    EXPECT_EQ(one.status, 2);
    const Result many = with("8");
    EXPECT_EQ(many.status, one.status);
    std::string said = many.out;
    for (size_t at; (at = said.find("out8")) != std::string::npos;) said.replace(at, 4, "out1");
    EXPECT_EQ(said, one.out);
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(Differences(TreeOf(dir / "out8"), TreeOf(dir / "out1")), "");
}

TEST(Jobs, AWrongCountIsAUsageError) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.qva", ManyOutcomes());
    for (const char* jobs : {"0", "x", "257", "-1", ""}) {
        const Result r = Qvarc({"extract", "--jobs", jobs, "a.qva"}, dir.path());
        EXPECT_EQ(r.status, 1) << jobs;
        EXPECT_EQ(Qvarc({"test", "-j", jobs, "a.qva"}, dir.path()).status, 1) << jobs;
        EXPECT_EQ(r.status, 1) << jobs;
        EXPECT_NE(r.err.find("--jobs takes a number from 1 to 256"), std::string::npos) << jobs;
    }
}

}  // namespace
