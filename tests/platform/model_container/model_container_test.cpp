/*
 * Checks the parsing of a text manifest that describes a network with its inputs, outputs, post
 * stage and reference files, and the float-file and SHA-256 helpers beside it. Tests that need
 * files work in a temporary folder of their own, because a manifest names files relative to its
 * folder and the network file has to exist there. One valid manifest text is the base: the
 * accepting tests look at the fields parsed from it, and the refusing tests edit a small part of
 * it and expect a false result. The same file readers are then given a FIFO and a device, which
 * they have to turn down without blocking.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/model_container/model_container_internal.h"
#include "platform/model_container/sha256_internal.h"

namespace {

using ovra::ModelContainer;

// A temporary folder with the three files that kGood names, made by the constructor and deleted
// with the object. A manifest whose network file is missing is refused, so the object has to
// outlive each parse that uses dir().
class ContainerDir {
public:
    ContainerDir() {
        char tmpl[] = "/tmp/tarvik_container_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the template is a writable
        // array and not a string literal.
        dir_ = mkdtemp(tmpl);
        // The tests form paths as dir() + name, so the slash belongs to the folder string.
        dir_ += "/";
        Write("net.onnx", "network bytes");
        // Sixteen bytes are four floats, while the 1 x 3 x 8 x 4 input of kGood has 96 values.
        // kGood still parses, so parsing does not compare these sizes.
        Write("ref_in.bin", std::string(16, '\0'));
        Write("ref_out.bin", std::string(8, '\0'));
    }
    // This also removes what a test added, such as a FIFO or a symbolic link; rm deletes the link
    // itself and not the file it leads to.
    ~ContainerDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    void Write(const std::string& name, const std::string& text) const {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file when Write returns. The length comes from the string, which keeps embedded zero
        // bytes.
        std::ofstream(dir_ + name, std::ios::binary) << text;
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// The other manifests are made from this text by find and replace. A line reworded here has to be
// reworded in those searches too: a search that finds nothing gives npos, and std::string::replace
// then throws std::out_of_range.
const char* kGood =
    "tarvik-omc 1\n"
    "# a comment\n"
    "backend onnx\n"
    "network net.onnx\n"
    "sha256 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
    "input tensor nhwc 1 3 8 4\n"
    "network_layout nchw\n"
    "output out0\n"
    "output out1 perm 0 2 1\n"
    "post_stage detection_output\n"
    "post_anchors 2 2 1 1 1 3\n"
    "post_scores 0\n"
    "post_boxes 1\n"
    "post_input_size 8\n"
    "reference_input ref_in.bin\n"
    "reference_output ref_out.bin\n"
    "reference_tolerance 0.01\n";

TEST(ModelContainer, ParsesAWellFormedManifest) {
    ContainerDir dir;
    ModelContainer c;
    std::string error;
    ASSERT_TRUE(ovra::ParseModelContainerText(kGood, dir.dir(), c, error)) << error;
    EXPECT_EQ(c.backend, "onnx");
    // Nine is the length of "/net.onnx". Only the end of the path is compared, so the spelling of
    // the temporary folder does not matter.
    EXPECT_EQ(c.networkPath.substr(c.networkPath.size() - 9), "/net.onnx");
    EXPECT_EQ(c.binding, ovra::ContainerInputBinding::kTensor);
    EXPECT_TRUE(c.inputNhwc);
    EXPECT_FALSE(c.networkNhwc);
    // The sizes are listed as batch, channels, height, width even though the line says nhwc: "1 3
    // 8 4" gives h = 8 and w = 4.
    EXPECT_EQ(c.h, 8u);
    EXPECT_EQ(c.w, 4u);
    ASSERT_EQ(c.outputs.size(), 2u);
    EXPECT_EQ(c.outputs[1].perm, (std::vector<int>{0, 2, 1}));
    EXPECT_TRUE(c.hasPostStage);
    // The six post_anchors numbers count as two triples: 2 x 2 x 1 + 1 x 1 x 3 = 7.
    EXPECT_EQ(ovra::DetectionOutputAnchorCount(c.post), 7u);
    EXPECT_FLOAT_EQ(c.referenceTolerance, 0.01f);
    EXPECT_TRUE(c.extraInputs.empty());
    EXPECT_TRUE(c.inputNames.empty());

    // A second image input with the network's input names.
    std::string two = kGood;
    const std::string first = "input tensor nhwc 1 3 8 4\n";
    // The first input line is put back in front of the new ones, so it stays the main input and
    // the added one becomes extraInputs[0].
    two.replace(two.find(first), first.size(), first + "input tensor nchw 1 1 4 2\ninput_names luma colour\n");
    ASSERT_TRUE(ovra::ParseModelContainerText(two, dir.dir(), c, error)) << error;
    ASSERT_EQ(c.extraInputs.size(), 1u);
    EXPECT_FALSE(c.extraInputs[0].inputNhwc);
    EXPECT_EQ(c.extraInputs[0].c, 1u);
    EXPECT_EQ(c.extraInputs[0].h, 4u);
    EXPECT_EQ(c.extraInputs[0].w, 2u);
    EXPECT_EQ(c.inputNames, (std::vector<std::string>{"luma", "colour"}));

    // An output marked absent (no post stage: the table would be built from it).
    std::string absent = kGood;
    // Cuts from the post_stage line up to the reference_input line, which takes out all five post
    // lines, and puts one absent line in their place.
    absent.replace(absent.find("post_stage"), absent.find("reference_input") - absent.find("post_stage"),
                   "absent out1\n");
    ASSERT_TRUE(ovra::ParseModelContainerText(absent, dir.dir(), c, error)) << error;
    // This is the third parse into the same c. Two outputs, and not six, show that a parse starts
    // the list afresh.
    ASSERT_EQ(c.outputs.size(), 2u);
    EXPECT_FALSE(c.outputs[0].absent);
    EXPECT_TRUE(c.outputs[1].absent);
    EXPECT_FALSE(c.perPlace);

    // A network of one batch place, run once per place.
    ASSERT_TRUE(ovra::ParseModelContainerText(absent + "per_place\n", dir.dir(), c, error)) << error;
    EXPECT_TRUE(c.perPlace);
    EXPECT_EQ(c.n, 1u);
}

// An output's 8-bit mapping: "quant SCALE ZERO" at the end of its line, after a perm or alone;
// without it the default 1/255 and 0.
TEST(ModelContainer, OutputsCarryTheirEightBitMapping) {
    ContainerDir dir;
    // Expected values are for the second output; the first one only has to be there. For a refused
    // line the values after ok are not looked at.
    struct Case {
        const char* lines;
        bool ok;
        float scale1;
        int32_t zero1;
        std::vector<int> perm1;
    };
    // The scale may be negative but not zero or NaN, and the zero point has to lie in 0..255, so
    // 255 passes while 256 and -1 do not. In the fourth case the mapping sits on out0 and out1
    // keeps its default, so a mapping does not carry over to the next line. A perm after the quant
    // is refused, as is a quant with one number.
    const Case cases[] = {
        {"output out0\noutput out1 perm 0 2 1\n", true, 1.0f / 255.0f, 0, {0, 2, 1}},
        {"output out0\noutput out1 quant 0.05 128\n", true, 0.05f, 128, {}},
        {"output out0\noutput out1 perm 0 2 1 quant -0.5 255\n", true, -0.5f, 255, {0, 2, 1}},
        {"output out0 quant 2 0\noutput out1\n", true, 1.0f / 255.0f, 0, {}},
        {"output out0\noutput out1 quant 0 128\n", false, 0, 0, {}},
        {"output out0\noutput out1 quant nan 128\n", false, 0, 0, {}},
        {"output out0\noutput out1 quant 0.05 256\n", false, 0, 0, {}},
        {"output out0\noutput out1 quant 0.05 -1\n", false, 0, 0, {}},
        {"output out0\noutput out1 quant 0.05\n", false, 0, 0, {}},
        {"output out0\noutput out1 quant 0.05 1 perm 0 1\n", false, 0, 0, {}},
        {"output out0\noutput out1 perm\n", false, 0, 0, {}},
    };
    for (const Case& k : cases) {
        std::string text = kGood;
        const std::string from = "output out0\noutput out1 perm 0 2 1\n";
        // Both output lines are replaced together, so a case can change either of them while the
        // rest of the manifest stays valid.
        text.replace(text.find(from), from.size(), k.lines);
        ModelContainer c;
        std::string error;
        ASSERT_EQ(ovra::ParseModelContainerText(text, dir.dir(), c, error), k.ok) << k.lines << error;
        if (k.ok) {
            ASSERT_EQ(c.outputs.size(), 2u);
            EXPECT_FLOAT_EQ(c.outputs[1].scale, k.scale1) << k.lines;
            EXPECT_EQ(c.outputs[1].zeroPoint, k.zero1) << k.lines;
            EXPECT_EQ(c.outputs[1].perm, k.perm1) << k.lines;
            EXPECT_EQ(c.outputs[1].name, "out1");
        } else {
            // The message has to name the output key; a refusal from some other line would not
            // pass here.
            EXPECT_NE(error.find("bad value for \"output\""), std::string::npos) << error;
        }
    }
}

TEST(ModelContainer, HostileOrMalformedManifestsAreRefused) {
    ContainerDir dir;
    // A link inside the folder that leads out of it.
    ASSERT_EQ(symlink("/etc/hostname", (dir.dir() + "escape.onnx").c_str()), 0);
    const std::string good = kGood;
    // Edits the first match in a fresh copy of the good text, so the cases do not add up.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Without the post stage.
    std::string plain = good;
    plain.erase(plain.find("post_stage"), plain.find("reference_input") - plain.find("post_stage"));
    // The bad digest keeps its length, so only its characters are wrong. The case with a zero byte
    // passes its length of 11 explicitly, because a string built from the bare literal would end
    // at that byte. Most per_place cases start from plain, since a post stage would be reason
    // enough to refuse them.
    const std::string cases[] = {
        "",
        "not-a-manifest 1\n",
        replaced("tarvik-omc 1", "tarvik-omc 2"),
        replaced("network net.onnx", "network ../net.onnx"),
        replaced("network net.onnx", "network /etc/passwd"),
        replaced("network net.onnx", "network escape.onnx"),
        replaced("network net.onnx", "network missing.onnx"),
        replaced("network net.onnx", "network sub\\net.onnx"),
        replaced("backend onnx", "backend tflite"),
        replaced("sha256 0123", "sha256 XYZ3"),
        replaced("input tensor nhwc 1 3 8 4", "input tensor nhwc 1 3 8"),
        replaced("input tensor nhwc 1 3 8 4", "input tensor nhwc 1 3 8 -4"),
        replaced("input tensor nhwc 1 3 8 4", "input tensor nhwc 1 3 99999 4"),
        replaced("input tensor nhwc 1 3 8 4", "input files nhwc 1 3 8 4"),
        replaced("perm 0 2 1", "perm 0 2 2"),
        replaced("perm 0 2 1", "perm 0 3 1"),
        replaced("post_scores 0", "post_scores 5"),
        replaced("post_anchors 2 2 1 1 1 3", "post_anchors 2 2"),
        replaced("post_input_size 8", "post_input_size nan"),
        replaced("reference_tolerance 0.01", "reference_tolerance -1"),
        replaced("reference_input ref_in.bin\n", ""),
        replaced("backend onnx\n", ""),
        replaced("# a comment", "unknown_key 1"),
        good + std::string("output x\0y\n", 11),
        // A second image input: every input named, the first input's binding, at most two inputs.
        replaced("input tensor nhwc 1 3 8 4\n", "input tensor nhwc 1 3 8 4\ninput tensor nchw 1 1 4 2\n"),
        replaced("input tensor nhwc 1 3 8 4\n",
                 "input tensor nhwc 1 3 8 4\ninput aipp nchw 1 1 4 2\ninput_names a b\n"),
        replaced(
            "input tensor nhwc 1 3 8 4\n",
            "input tensor nhwc 1 3 8 4\ninput tensor nchw 1 1 4 2\ninput tensor nchw 1 1 4 2\ninput_names a b c\n"),
        replaced("input tensor nhwc 1 3 8 4\n", "input tensor nhwc 1 3 8 4\ninput_names a b\n"),
        // absent names an output already listed, once, and never one that feeds the post stage.
        replaced("output out1 perm 0 2 1\n", "absent out1\noutput out1 perm 0 2 1\n"),
        replaced("output out1 perm 0 2 1\n", "output out1 perm 0 2 1\nabsent out2\n"),
        replaced("output out1 perm 0 2 1\n", "output out1 perm 0 2 1\nabsent out1\nabsent out1\n"),
        replaced("output out1 perm 0 2 1\n", "output out1 perm 0 2 1\nabsent out1\n"),
        replaced("output out1 perm 0 2 1\n", "output out1 perm 0 2 1\nabsent\n"),
        // per_place once, bare, never with a post stage or inputs of other batches.
        plain + "per_place\nper_place\n",
        plain + "per_place 1\n",
        good + "per_place\n",
        plain + "input tensor nchw 2 1 4 2\ninput_names a b\nper_place\n",
    };
    for (const std::string& text : cases) {
        ModelContainer c;
        std::string error;
        EXPECT_FALSE(ovra::ParseModelContainerText(text, dir.dir(), c, error)) << text;
        EXPECT_FALSE(error.empty());
    }
    ModelContainer c;
    std::string error;
    EXPECT_FALSE(ovra::ParseModelContainer(dir.dir() + "absent.omc", c, error));
    // A valid first line, then a single comment line of 70 x 1024 = 71680 characters and none of
    // the required keys.
    dir.Write("big.omc", "tarvik-omc 1\n" + std::string(70 * 1024, '#'));
    EXPECT_FALSE(ovra::ParseModelContainer(dir.dir() + "big.omc", c, error));
    EXPECT_FALSE(ovra::LooksLikeModelContainer(dir.dir() + "net.onnx"));
    dir.Write("m.omc", good);
    EXPECT_TRUE(ovra::LooksLikeModelContainer(dir.dir() + "m.omc"));
    // c has been through two failed parses by now and still takes a good file.
    EXPECT_TRUE(ovra::ParseModelContainer(dir.dir() + "m.omc", c, error)) << error;
}

// A FIFO (or any file that is not a regular one) in place of a manifest, a network or a reference
// file is refused at once: a model load never waits for a writer that may not come.
TEST(ModelContainer, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
    ContainerDir dir;
    const std::string fifo = dir.dir() + "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The calls run on a second thread so that this one can notice a hang. The lambda refers to
    // fifo by reference, which holds because the test waits for the result before its locals go.
    std::future<std::string> result = std::async(std::launch::async, [&] {
        std::string failures;
        ModelContainer c;
        std::string error;
        if (ovra::LooksLikeModelContainer(fifo)) {
            failures += "looks like a container; ";
        }
        if (ovra::ParseModelContainer(fifo, c, error)) {
            failures += "parsed; ";
        }
        std::vector<float> values;
        if (ovra::ReadFloatFile(fifo, values, error)) {
            failures += "read as floats; ";
        }
        if (!ovra::Sha256HexOfFile(fifo).empty()) {
            failures += "hashed; ";
        }
        std::vector<uint8_t> bytes;
        if (ovra::ReadRegularFile(fifo, bytes)) {
            failures += "read whole; ";
        }
        // A read of /dev/null ends at once, so blocking is not the question here. Hashing its zero
        // bytes would give the digest of empty input, so an empty string means that it was
        // refused.
        if (ovra::LooksLikeModelContainer("/dev/null") || !ovra::Sha256HexOfFile("/dev/null").empty()) {
            failures += "a device was taken; ";
        }
        return failures;
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // The failure is recorded without leaving the test: the future's destructor waits for the
        // thread, so a stuck reader has to be released first.
        ADD_FAILURE() << "a FIFO blocked the read";
        // Unblock the reader: a writer that closes at once gives it an end of file.
        for (int k = 0; k < 8 && result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++k) {
            // With O_NONBLOCK, opening a FIFO for writing fails when nobody has it open for
            // reading, so this thread cannot get stuck as well. The five calls on the FIFO may
            // each need a release, hence the repeated attempts.
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    EXPECT_EQ(result.get(), "");
}

TEST(ModelContainer, FloatFilesAreLittleEndianWholeValues) {
    ContainerDir dir;
    // The bytes are 0x3F800000 and 0xC0000000 with the low byte first, that is 1.0 and -2.0. The
    // explicit 8 is needed because the literal starts with a zero byte.
    dir.Write("f.bin", std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8));
    std::vector<float> values;
    std::string error;
    ASSERT_TRUE(ovra::ReadFloatFile(dir.dir() + "f.bin", values, error));
    EXPECT_EQ(values, (std::vector<float>{1.0f, -2.0f}));
    // Five bytes are one float and a rest of one byte; the file is refused rather than cut to
    // whole values.
    dir.Write("odd.bin", "abcde");
    EXPECT_FALSE(ovra::ReadFloatFile(dir.dir() + "odd.bin", values, error));
}

TEST(Sha256, StandardVectors) {
    EXPECT_EQ(ovra::Sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ovra::Sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // These 56 bytes no longer fit one 64-byte block with the padding byte and the 8-byte length
    // (56 + 1 + 8 = 65), so the padding runs into a second block.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(ovra::Sha256Hex(two.data(), two.size()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    ContainerDir dir;
    dir.Write("abc.txt", "abc");
    EXPECT_EQ(ovra::Sha256HexOfFile(dir.dir() + "abc.txt"), ovra::Sha256Hex("abc", 3));
    // A file that cannot be opened gives an empty string, which no real digest equals.
    EXPECT_EQ(ovra::Sha256HexOfFile(dir.dir() + "none"), "");
}

}  // namespace
