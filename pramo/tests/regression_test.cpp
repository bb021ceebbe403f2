// The inputs that fuzzing found faults with, kept in regression/<fuzz target>/, each decoded on
// the path its fuzz target fed it: a container by DecodeFile ("pramo d"), a bare block stream by
// TCompress::Decode. Every one must end as the table says, never by a crash or a long run.
#include "compress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "pramo_regression_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    fs::path path;
};

struct Case {
    const char* target; // the fuzz target, which names the code path
    const char* file;
    const char* error;  // the message of the error the decoding ends with, empty for none
};

// The message of the PramoError that decoding the file raises, empty when it decodes.
std::string DecodeError(const Case& c, const fs::path& output)
{
    const fs::path input = fs::path(__FILE__).parent_path() / "regression" / c.target / c.file;
    if (!fs::is_regular_file(input)) {
        return "missing input " + input.string();
    }
    try {
        if (std::string(c.target) == "pramo_fuzz_container") {
            DecodeFile(input.string(), output.string());
        } else {
            TCompress compress;
            compress.SetInputName(input.string());
            compress.SetOutputName(output.string());
            compress.Decode();
        }
    } catch (const PramoError& error) {
        return error.what();
    }
    return "";
}

TEST(FuzzRegression, DamagedInputsEndAsExpected)
{
    const std::vector<Case> cases = {
        // The arithmetic decoder read zero bytes past the end without limit: ten bytes decoded
        // millions of words before the block failed.
        {"pramo_fuzz_block", "ten_bytes_decoding_millions_of_words",
         "ArithCoder::DecodeBit: Corrupt input file (the coded block ends too early)"},
    };
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.path.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + "/" + c.file);
        EXPECT_EQ(DecodeError(c, scratch.path / "output"), c.error);
    }
}

} // namespace
