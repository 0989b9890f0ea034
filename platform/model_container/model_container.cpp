#include "platform/model_container/model_container_internal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/model_container/sha256_internal.h"

namespace ovra {

namespace {

constexpr size_t kMaxManifestBytes = 64 * 1024;
constexpr uint32_t kMaxDim = 16384;
constexpr size_t kMaxOutputs = 64;
constexpr size_t kMaxInputs = 2;
constexpr size_t kMaxReferenceBytes = 256u * 1024u * 1024u;
constexpr const char* kMagic = "tarvik-omc";

bool ReadSmallFile(const std::string& path, size_t limit, std::string& text, std::string& error) {
    std::FILE* f = OpenRegularFile(path);
    if (f == nullptr) {
        error = "cannot open \"" + path + "\"";
        return false;
    }
    text.clear();
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        if (text.size() + got > limit) {
            std::fclose(f);
            error = "\"" + path + "\" is larger than " + std::to_string(limit) + " bytes";
            return false;
        }
        text.append(buffer, got);
    }
    std::fclose(f);
    return true;
}

bool ParseUint(const std::string& token, uint32_t minValue, uint32_t maxValue, uint32_t& value) {
    if (token.empty() || token.size() > 10) {
        return false;
    }
    unsigned long long v = 0;
    for (char ch : token) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + static_cast<unsigned long long>(ch - '0');
    }
    if (v < minValue || v > maxValue) {
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

bool ParseFloat(const std::string& token, float minValue, float maxValue, float& value) {
    if (token.empty() || token.size() > 32) {
        return false;
    }
    char* end = nullptr;
    const float v = std::strtof(token.c_str(), &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(v) || v < minValue || v > maxValue) {
        return false;
    }
    value = v;
    return true;
}

// A file named by the manifest: a plain relative name inside the container's folder.
bool ResolveInside(const std::string& folder, const std::string& name, std::string& resolved, std::string& error) {
    if (name.empty() || name.size() > 255 || name[0] == '/' || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        error = "file name \"" + name + "\" is not a plain name inside the container";
        return false;
    }
    for (unsigned char ch : name) {
        if (ch < 0x20 || ch == 0x7F) {
            error = "file name has a control character";
            return false;
        }
    }
    char realFolder[PATH_MAX];
    char realFile[PATH_MAX];
    if (realpath(folder.c_str(), realFolder) == nullptr) {
        error = "container folder \"" + folder + "\" does not exist";
        return false;
    }
    const std::string candidate = folder + name;
    if (realpath(candidate.c_str(), realFile) == nullptr) {
        error = "\"" + name + "\" does not exist in the container";
        return false;
    }
    const std::string root = std::string(realFolder) + "/";
    if (std::strncmp(realFile, root.c_str(), root.size()) != 0) {
        // A link that leads out of the container.
        error = "\"" + name + "\" leads outside the container";
        return false;
    }
    resolved = realFile;
    return true;
}

bool IsHex64(const std::string& s) {
    if (s.size() != 64) {
        return false;
    }
    for (char ch : s) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool ParseLayout(const std::string& token, bool& nhwc) {
    if (token == "nhwc") {
        nhwc = true;
        return true;
    }
    if (token == "nchw") {
        nhwc = false;
        return true;
    }
    return false;
}

bool ParseIndexList(const std::vector<std::string>& tokens, size_t from, std::vector<uint32_t>& out) {
    if (tokens.size() <= from || tokens.size() - from > kMaxOutputs) {
        return false;
    }
    for (size_t i = from; i < tokens.size(); ++i) {
        uint32_t v = 0;
        if (!ParseUint(tokens[i], 0, kMaxOutputs - 1, v)) {
            return false;
        }
        out.push_back(v);
    }
    return true;
}

// What the lines read so far have given.
struct ManifestState {
    bool sawMagic = false;
    bool sawInput = false;
    bool sawLayout = false;
    bool sawPost = false;
    bool sawPerPlace = false;
};

// One manifest entry: taken, a value out of range, a key (or a count of words) no step knows, or
// failed with error set.
enum class EntryResult { kOk, kBadValue, kUnknown, kFailed };

EntryResult Verdict(bool ok) { return ok ? EntryResult::kOk : EntryResult::kBadValue; }

bool CheckManifestBytes(const std::string& text, std::string& error) {
    if (text.size() > kMaxManifestBytes) {
        error = "manifest is too large";
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        error = "manifest holds a NUL byte";
        return false;
    }
    return true;
}

// The words of one line, a '#' and what follows it left out.
std::vector<std::string> ManifestTokens(std::string line) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) {
        line.resize(hash);
    }
    std::istringstream words(line);
    std::vector<std::string> t;
    std::string word;
    while (words >> word) {
        t.push_back(word);
    }
    return t;
}

// backend, sha256, reference_tolerance.
EntryResult ParseScalarEntry(const std::vector<std::string>& t, ModelContainer& c) {
    const std::string& key = t[0];
    if (key == "backend" && t.size() == 2) {
        c.backend = t[1];
        return Verdict(c.backend == "onnx");
    }
    if (key == "sha256" && t.size() == 2) {
        c.sha256 = t[1];
        return Verdict(IsHex64(c.sha256));
    }
    if (key == "reference_tolerance" && t.size() == 2) {
        return Verdict(ParseFloat(t[1], 1e-9f, 1e3f, c.referenceTolerance));
    }
    return EntryResult::kUnknown;
}

// network, reference_input, reference_output: files inside the container's folder.
EntryResult ParseFileEntry(const std::vector<std::string>& t, const std::string& folder, ModelContainer& c,
                           std::string& error) {
    const std::string& key = t[0];
    std::string* path = nullptr;
    if (key == "network") {
        path = &c.networkPath;
    } else if (key == "reference_input") {
        path = &c.referenceInputPath;
    } else if (key == "reference_output") {
        path = &c.referenceOutputPath;
    }
    if (path == nullptr || t.size() != 2) {
        return EntryResult::kUnknown;
    }
    return ResolveInside(folder, t[1], *path, error) ? EntryResult::kOk : EntryResult::kFailed;
}

// input (the first, then further image inputs with the first one's binding), input_names,
// network_layout.
EntryResult ParseInputEntry(const std::vector<std::string>& t, ModelContainer& c, ManifestState& state) {
    const std::string& key = t[0];
    if (key == "input" && t.size() == 7 && state.sawInput) {
        // A further image input of the model: the binding of the first.
        ContainerInputShape in;
        const ContainerInputBinding binding =
            t[1] == "aipp" ? ContainerInputBinding::kAipp : ContainerInputBinding::kTensor;
        const bool ok = (t[1] == "tensor" || t[1] == "aipp") && binding == c.binding &&
                        c.extraInputs.size() + 1 < kMaxInputs && ParseLayout(t[2], in.inputNhwc) &&
                        ParseUint(t[3], 1, 5, in.n) && ParseUint(t[4], 1, 4, in.c) &&
                        ParseUint(t[5], 1, kMaxDim, in.h) && ParseUint(t[6], 1, kMaxDim, in.w);
        c.extraInputs.push_back(in);
        return Verdict(ok);
    }
    if (key == "input" && t.size() == 7) {
        const bool ok = (t[1] == "tensor" || t[1] == "aipp") && ParseLayout(t[2], c.inputNhwc) &&
                        ParseUint(t[3], 1, 5, c.n) && ParseUint(t[4], 1, 4, c.c) && ParseUint(t[5], 1, kMaxDim, c.h) &&
                        ParseUint(t[6], 1, kMaxDim, c.w);
        c.binding = t[1] == "aipp" ? ContainerInputBinding::kAipp : ContainerInputBinding::kTensor;
        state.sawInput = true;
        return Verdict(ok);
    }
    if (key == "input_names" && t.size() >= 2 && t.size() <= kMaxInputs + 1 && c.inputNames.empty()) {
        c.inputNames.assign(t.begin() + 1, t.end());
        return EntryResult::kOk;
    }
    if (key == "network_layout" && t.size() == 2) {
        state.sawLayout = true;
        return Verdict(ParseLayout(t[1], c.networkNhwc));
    }
    if (key == "per_place" && t.size() == 1) {
        const bool once = !state.sawPerPlace;
        state.sawPerPlace = true;
        c.perPlace = true;
        return Verdict(once);
    }
    return EntryResult::kUnknown;
}

// output NAME [perm AXIS...] [quant SCALE ZERO].
EntryResult ParseOutputEntry(const std::vector<std::string>& t, ModelContainer& c) {
    if (t[0] != "output" || t.size() < 2) {
        return EntryResult::kUnknown;
    }
    bool ok = true;
    ContainerOutput o;
    o.name = t[1];
    // "quant SCALE ZERO" closes the line when present; "perm a b c" may come before it.
    size_t end = t.size();
    if (end >= 5 && t[end - 3] == "quant") {
        uint32_t zero = 0;
        ok = ParseFloat(t[end - 2], -1e30f, 1e30f, o.scale) && o.scale != 0.0f && ParseUint(t[end - 1], 0, 255, zero);
        o.zeroPoint = static_cast<int32_t>(zero);
        end -= 3;
    }
    if (ok && end > 2) {
        ok = t[2] == "perm" && end >= 4 && end - 3 <= 6;
        std::vector<bool> seen(end > 3 ? end - 3 : 0, false);
        for (size_t i = 3; ok && i < end; ++i) {
            uint32_t v = 0;
            ok = ParseUint(t[i], 0, static_cast<uint32_t>(end - 4), v) && !seen[v];
            if (ok) {
                seen[v] = true;
                o.perm.push_back(static_cast<int>(v));
            }
        }
    }
    ok = ok && c.outputs.size() < kMaxOutputs;
    c.outputs.push_back(o);
    return Verdict(ok);
}

// absent NAME: an output the manifest has already named, marked once.
EntryResult ParseAbsentEntry(const std::vector<std::string>& t, ModelContainer& c) {
    if (t[0] != "absent" || t.size() != 2) {
        return EntryResult::kUnknown;
    }
    const auto named =
        std::find_if(c.outputs.begin(), c.outputs.end(), [&](const ContainerOutput& o) { return o.name == t[1]; });
    const bool ok = named != c.outputs.end() && !named->absent;
    if (ok) {
        named->absent = true;
    }
    return Verdict(ok);
}

// post_stage and the post_* parameters of the detection-output stage.
EntryResult ParsePostEntry(const std::vector<std::string>& t, ModelContainer& c, ManifestState& state) {
    const std::string& key = t[0];
    DetectionOutputParams& post = c.post;
    if (key == "post_stage" && t.size() == 2) {
        c.hasPostStage = true;
        state.sawPost = true;
        return Verdict(t[1] == "detection_output");
    }
    if (key == "post_anchors" && t.size() >= 4 && (t.size() - 1) % 3 == 0) {
        bool ok = true;
        for (size_t i = 1; ok && i + 2 < t.size(); i += 3) {
            AnchorGrid g;
            ok = ParseUint(t[i], 1, 4096, g.rows) && ParseUint(t[i + 1], 1, 4096, g.cols) &&
                 ParseUint(t[i + 2], 1, 64, g.perCell);
            post.grids.push_back(g);
        }
        return Verdict(ok && DetectionOutputAnchorCount(post) > 0 && DetectionOutputAnchorCount(post) <= 1000000);
    }
    if (key == "post_scores") {
        return Verdict(ParseIndexList(t, 1, post.scoreInputs));
    }
    if (key == "post_boxes") {
        return Verdict(ParseIndexList(t, 1, post.boxInputs));
    }
    if (t.size() != 2) {
        return EntryResult::kUnknown;
    }
    if (key == "post_box_stride") {
        return Verdict(ParseUint(t[1], 4, 1024, post.boxStride));
    }
    if (key == "post_input_size") {
        return Verdict(ParseFloat(t[1], 1.0f, 16384.0f, post.inputSize));
    }
    if (key == "post_score_threshold") {
        return Verdict(ParseFloat(t[1], 0.0f, 1.0f, post.scoreThreshold));
    }
    if (key == "post_nms_threshold") {
        return Verdict(ParseFloat(t[1], 0.0f, 1.0f, post.nmsThreshold));
    }
    if (key == "post_keep_top_k") {
        return Verdict(ParseUint(t[1], 1, 10000, post.keepTopK));
    }
    if (key == "post_records") {
        return Verdict(ParseUint(t[1], 1, 10000, post.records));
    }
    if (key == "post_label") {
        return Verdict(ParseFloat(t[1], -1e6f, 1e6f, post.label));
    }
    return EntryResult::kUnknown;
}

// One entry after the magic line: the first step that knows its key takes it.
EntryResult ParseManifestEntry(const std::vector<std::string>& t, const std::string& folder, ModelContainer& c,
                               ManifestState& state, std::string& error) {
    EntryResult r = ParseScalarEntry(t, c);
    if (r == EntryResult::kUnknown) {
        r = ParseFileEntry(t, folder, c, error);
    }
    if (r == EntryResult::kUnknown) {
        r = ParseInputEntry(t, c, state);
    }
    if (r == EntryResult::kUnknown) {
        r = ParseOutputEntry(t, c);
    }
    if (r == EntryResult::kUnknown) {
        r = ParseAbsentEntry(t, c);
    }
    if (r == EntryResult::kUnknown) {
        r = ParsePostEntry(t, c, state);
    }
    return r;
}

// What the whole manifest must hold once every line is read; fills the network layout when the
// manifest leaves it to the input's.
bool CheckManifestComplete(ModelContainer& c, const ManifestState& state, std::string& error) {
    if (!state.sawMagic) {
        error = "empty manifest";
        return false;
    }
    if (c.backend.empty() || c.networkPath.empty() || c.sha256.empty() || !state.sawInput || c.outputs.empty()) {
        error = "manifest lacks one of backend, network, sha256, input, output";
        return false;
    }
    if (!state.sawLayout) {
        c.networkNhwc = c.inputNhwc;
    }
    if ((!c.extraInputs.empty() || !c.inputNames.empty()) && c.inputNames.size() != 1 + c.extraInputs.size()) {
        error = "input_names must name every input (" + std::to_string(1 + c.extraInputs.size()) + ")";
        return false;
    }
    if (c.referenceInputPath.empty() != c.referenceOutputPath.empty()) {
        error = "reference_input and reference_output go together";
        return false;
    }
    if (state.sawPost &&
        std::any_of(c.outputs.begin(), c.outputs.end(), [](const ContainerOutput& o) { return o.absent; })) {
        error = "an output that feeds post_stage cannot be absent";
        return false;
    }
    if (c.perPlace && (state.sawPost || std::any_of(c.extraInputs.begin(), c.extraInputs.end(),
                                                    [&](const ContainerInputShape& e) { return e.n != c.n; }))) {
        error = "per_place takes no post_stage and inputs of one batch";
        return false;
    }
    if (state.sawPost) {
        const auto inRange = [&](const std::vector<uint32_t>& v) {
            for (uint32_t i : v) {
                if (i >= c.outputs.size()) {
                    return false;
                }
            }
            return !v.empty();
        };
        if (c.post.grids.empty() || !(c.post.inputSize > 0.0f) || !inRange(c.post.scoreInputs) ||
            !inRange(c.post.boxInputs)) {
            error =
                "post_stage detection_output needs post_anchors, post_input_size, post_scores and post_boxes "
                "naming fetched outputs";
            return false;
        }
    }
    return true;
}

}  // namespace

bool LooksLikeModelContainer(const std::string& path) {
    std::FILE* f = OpenRegularFile(path);
    if (f == nullptr) {
        return false;
    }
    char head[16] = {};
    const size_t got = std::fread(head, 1, std::strlen(kMagic), f);
    std::fclose(f);
    return got == std::strlen(kMagic) && std::memcmp(head, kMagic, got) == 0;
}

bool ParseModelContainer(const std::string& path, ModelContainer& container, std::string& error) {
    std::string text;
    if (!ReadSmallFile(path, kMaxManifestBytes, text, error)) {
        return false;
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    return ParseModelContainerText(text, folder, container, error);
}

bool ParseModelContainerText(const std::string& text, const std::string& folder, ModelContainer& out,
                             std::string& error) {
    if (!CheckManifestBytes(text, error)) {
        return false;
    }
    ModelContainer c;
    c.folder = folder;
    ManifestState state;
    std::istringstream lines(text);
    std::string line;
    size_t lineNo = 0;
    while (std::getline(lines, line)) {
        ++lineNo;
        const std::vector<std::string> t = ManifestTokens(line);
        if (t.empty()) {
            continue;
        }
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        const std::string& key = t[0];
        if (!state.sawMagic) {
            if (key != kMagic || t.size() != 2 || t[1] != "1") {
                error = where + "not a tarvik-omc 1 manifest";
                return false;
            }
            state.sawMagic = true;
            continue;
        }
        switch (ParseManifestEntry(t, folder, c, state, error)) {
            case EntryResult::kOk:
                break;
            case EntryResult::kUnknown:
                error = where + "unknown or malformed entry \"" + key + "\"";
                return false;
            case EntryResult::kBadValue:
                error = where + "bad value for \"" + key + "\"";
                return false;
            case EntryResult::kFailed:
                error = where + error;
                return false;
        }
    }
    if (!CheckManifestComplete(c, state, error)) {
        return false;
    }
    out = c;
    return true;
}

bool ReadFloatFile(const std::string& path, std::vector<float>& values, std::string& error) {
    std::string bytes;
    if (!ReadSmallFile(path, kMaxReferenceBytes, bytes, error)) {
        return false;
    }
    if (bytes.size() % 4 != 0) {
        error = "\"" + path + "\" is not a whole number of float32 values";
        return false;
    }
    values.resize(bytes.size() / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
        const uint32_t bits = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
        std::memcpy(&values[i], &bits, 4);
    }
    return true;
}

}  // namespace ovra
