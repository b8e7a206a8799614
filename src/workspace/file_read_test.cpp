/*
 * Pins down how workspace files are read, hashed and compared with what is on disk, and how search
 * lines and the JSON reply are shaped. The fixture gives each test its own temporary root, fills
 * it through write(), and passes that root with a relative name to the functions under test.
 * Expected refusals are compared by their full message, so a change of wording breaks these tests.
 * The last two tests touch no disk: they feed a LineCollector and a FileContent directly.
 */
#include "workspace/file_read.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"

namespace tavlen::workspace {
namespace {

namespace fs = std::filesystem;

// Spelled out as a literal so that the empty file is checked against a fixed value and not just
// against content_hash itself.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class FileReading : public ::testing::Test {
protected:
    void write(const std::string& rel, std::string_view content) {
        // Parent folders are made first because an ofstream does not create them; the temporary
        // stream closes at the end of its statement, so the bytes are in the file before the next
        // read.
        fs::create_directories((root() / rel).parent_path());
        std::ofstream(root() / rel, std::ios::binary) << content;
    }
    const fs::path& root() const { return dir_.path(); }

    testing::TempDir dir_;
};

TEST_F(FileReading, ReadTable) {
    // The NUL sits at offset 8192 here and at offset 2 in nul_early. The first file must still
    // count as text and the second as binary, so the search for NUL bytes stops at 8192 bytes at
    // the latest.
    std::string nul_late(8192, 'a');
    nul_late += '\0';
    nul_late += "tail";
    std::string nul_early = "ab";
    nul_early += '\0';
    // Exactly the limit is still read in full; one byte more turns the result into too_large, with
    // neither text nor hash.
    const std::string exact(kMaxReadBytes, 'a');

    struct Case {
        std::string name;
        std::string content;
        // nullopt means no text is given, which differs from the empty string expected for an
        // empty file.
        std::optional<std::string> text;
        bool binary, too_large, bom;
        // False just for the file over the limit: binary files give no text but still carry a
        // hash.
        bool hashed;
    };
    const Case cases[] = {
        {"empty.txt", "", "", false, false, false, true},
        {"exact.txt", exact, exact, false, false, false, true},
        {"over.txt", exact + "a", std::nullopt, false, true, false, false},
        {"nul_late.txt", nul_late, nul_late, false, false, false, true},
        {"nul_early.bin", nul_early, std::nullopt, true, false, false, true},
        {"latin1.txt", "caf\xE9", std::nullopt, true, false, false, true},
        {"bom.txt", "\xEF\xBB\xBFhello", "hello", false, false, true, true},
        {"bom.bin", "\xEF\xBB\xBF\xFF", std::nullopt, true, false, true, true},
    };
    for (const auto& c : cases) {
        write(c.name, c.content);
        auto r = read_workspace_file(root(), c.name);
        // Has to be an ASSERT, since the lines below dereference r; the error is read only when
        // the check fails.
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->path, c.name);
        EXPECT_EQ(r->text, c.text) << c.name;
        EXPECT_EQ(r->binary, c.binary) << c.name;
        EXPECT_EQ(r->too_large, c.too_large) << c.name;
        EXPECT_EQ(r->bom, c.bom) << c.name;
        EXPECT_FALSE(r->is_protected);
        // The size counts the bytes on disk, mark included: bom.txt has size 8 while its text
        // "hello" has 5.
        EXPECT_EQ(r->size, c.content.size());
        EXPECT_EQ(r->hash, c.hashed ? content_hash(c.content) : "") << c.name;
    }
    EXPECT_EQ(read_workspace_file(root(), "empty.txt")->hash, kEmptyHash);
    // The mark does not count towards the hash.
    write("plain.txt", "hello");
    EXPECT_EQ(read_workspace_file(root(), "plain.txt")->hash, read_workspace_file(root(), "bom.txt")->hash);
}

TEST_F(FileReading, LinksAndRefusals) {
    write(".env", "TOKEN=1");
    // The link's target decides both the reported path and the protection: "settings" comes back
    // as ".env", flagged and without text or hash, yet with its size of 7 bytes.
    fs::create_symlink(".env", root() / "settings");
    fs::create_directory(root() / "src");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
    // refusal must not wait for one.
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);

    auto linked = read_workspace_file(root(), "settings");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->path, ".env");
    EXPECT_TRUE(linked->is_protected);
    EXPECT_EQ(linked->text, std::nullopt);
    EXPECT_EQ(linked->hash, "");
    EXPECT_EQ(linked->size, 7u);

    EXPECT_EQ(read_workspace_file(root(), "gone.txt").error().message(), "file not found: gone.txt");
    EXPECT_EQ(read_workspace_file(root(), "src/").error().message(), "invalid path: src/: is a folder");
    EXPECT_EQ(read_workspace_file(root(), "pipe").error().message(), "invalid path: pipe: not a regular file");
}

// Unlike read_workspace_file, which flags protected and oversized files in a successful result,
// current_file_hash returns an error for both. A missing file is a success holding nullopt.
TEST_F(FileReading, CurrentFileHash) {
    write("a.txt", "abc");
    write("keys/id_rsa", "k");
    write("big.bin", std::string(3 * 1024 * 1024, 'x'));
    EXPECT_EQ(current_file_hash(root(), "a.txt").value(), content_hash("abc"));
    EXPECT_EQ(current_file_hash(root(), "missing.txt").value(), std::nullopt);
    EXPECT_EQ(current_file_hash(root(), "keys/id_rsa").error().message(), "protected: keys/id_rsa: may contain secrets");
    EXPECT_EQ(current_file_hash(root(), "big.bin").error().message(), "invalid path: big.bin: too large, over 2 MB");
}

TEST_F(FileReading, CheckUnchangedOnDisk) {
    // The literal is split because a hex escape takes in every hex digit after it, and "abc" would
    // be read as part of \xBF.
    write("a.txt", "\xEF\xBB\xBF" "abc");
    const auto a = root() / "a.txt";
    // An absent hash says the caller expects no file there: true then stands for a file present
    // and unchanged, false for a file absent as expected.
    const std::optional<std::string> none;
    EXPECT_EQ(check_unchanged_on_disk(a, "a.txt", content_hash("abc")).value(), true);
    EXPECT_EQ(check_unchanged_on_disk(root() / "new.txt", "new.txt", none).value(), false);
    EXPECT_EQ(check_unchanged_on_disk(a, "a.txt", none).error().message(), "a.txt already exists");
    EXPECT_EQ(check_unchanged_on_disk(a, "a.txt", content_hash("abd")).error().message(),
              "a.txt changed on disk since it was opened");
    EXPECT_EQ(check_unchanged_on_disk(root() / "new.txt", "new.txt", content_hash("x")).error().message(),
              "new.txt no longer exists");
}

TEST(LineText, TrimsCarriageReturnsAndCutLines) {
    LineCollector lines;
    std::string line = "one\r";
    line_text(lines, line);
    // line_text leaves the caller's buffer empty, ready for the next line.
    EXPECT_TRUE(line.empty());
    line = "bad \xFF";
    line_text(lines, line);
    EXPECT_EQ(lines.lines, (std::vector<std::string>{"one", "bad \xEF\xBF\xBD"}));

    // A cut line is dropped once lines were collected...
    lines.cut = true;
    line = "partial";
    line_text(lines, line);
    EXPECT_EQ(lines.lines.size(), 2u);

    // ...and kept as the first line, without the unfinished character at its end.
    LineCollector first;
    first.cut = true;
    // The first two of the euro sign's three bytes. At the end of a cut line they are removed,
    // whereas the stray \xFF above became U+FFFD.
    line = "euro \xE2\x82";
    line_text(first, line);
    EXPECT_EQ(first.lines, (std::vector<std::string>{"euro "}));
}

TEST(FileContentJson, UsesTheReplyKeys) {
    FileContent c;
    c.path = "a.txt";
    c.too_large = true;
    c.size = 5;
    const Json j = c;
    // The comparison is on the dumped text, so it fixes the order of the keys too, which is not
    // alphabetical, and shows that an absent text is written as null.
    EXPECT_EQ(j.dump(),
              R"({"path":"a.txt","text":null,"binary":false,"too_large":true,"protected":false,"size":5,"hash":"","bom":false})");
}

}  // namespace
}  // namespace tavlen::workspace
