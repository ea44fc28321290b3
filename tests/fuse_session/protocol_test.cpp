// Request decoding, reply encoding and INIT negotiation against byte
// layouts built here from <linux/fuse.h>.
#include "fuse_session/protocol.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fuse_session/mount.hpp"
#include "fuse_session/notifier.hpp"
#include "fuse_session/reply_channel.hpp"
#include "fuse_session/session.hpp"
#include "fuse_session/types.hpp"

namespace dravik::fuse {
namespace {

using Bytes = std::vector<std::byte>;

// Copies the object's memory as it stands, padding included, in the machine's byte order, which is
// also what the kernel uses on /dev/fuse. T has to be trivially copyable.
template <typename T>
Bytes bytes_of(const T& value) {
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// Adds no NUL. A caller that wants one must count it in the view: string_view("docs\0", 5) gives
// five bytes, while plain "docs" gives four and so makes an unterminated name.
Bytes bytes_of_text(std::string_view text) {
  Bytes out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// A request as the kernel writes it: fuse_in_header, then the body. The
// length field is the true length unless told otherwise.
Bytes make_request(std::uint32_t opcode, std::uint64_t nodeid, const Bytes& body, std::uint64_t unique = 77,
                   std::optional<std::uint32_t> length = std::nullopt) {
  fuse_in_header header{};
  // The header is 40 bytes, so a 16-byte getattr body gives 56. Passing a length replaces only
  // this field and leaves the bytes alone, which is how the mismatch cases are made.
  header.len = length.value_or(static_cast<std::uint32_t>(sizeof header + body.size()));
  header.opcode = opcode;
  header.unique = unique;
  header.nodeid = nodeid;
  // Fixed caller ids; the decoding test compares uid and pid with these numbers.
  header.uid = 1000;
  header.gid = 1000;
  header.pid = 4242;
  // Sized once and copied into (GCC 12 sees a bound past the header in an
  // insert after it that cannot happen).
  Bytes out(sizeof header + body.size());
  std::memcpy(out.data(), &header, sizeof header);
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(out.data() + sizeof header, body.data(), body.size());
  return out;
}

// A BATCH_FORGET body: the count, then (node, nlookup) pairs.
Bytes batch_forget(std::vector<std::pair<std::uint64_t, std::uint64_t>> nodes) {
  fuse_batch_forget_in head{};
  // Taken from the list, so count and pairs agree. The head is 8 bytes and each pair 16, so two
  // nodes make 40 bytes; a test that wants a wrong count cuts the result short.
  head.count = static_cast<std::uint32_t>(nodes.size());
  Bytes out = bytes_of(head);
  for (const auto& [node, nlookup] : nodes) {
    const Bytes one = bytes_of(fuse_forget_one{node, nlookup});
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// Used for READ, READDIR and READDIRPLUS, which share this body. The fields fh, offset and size
// fill the first 20 of its 40 bytes, and the truncation cases cut around that border.
fuse_read_in read_in(std::uint64_t fh, std::uint64_t offset, std::uint32_t size) {
  fuse_read_in in{};
  in.fh = fh;
  in.offset = offset;
  in.size = size;
  in.flags = O_RDONLY;
  return in;
}

// Works on its own copy, so the caller's bytes can be cut again at another length.
Bytes truncated(Bytes bytes, std::size_t length) {
  bytes.resize(length);
  return bytes;
}

// ---------------------------------------------------------------- decoding

struct DecodeCase {
  // Shown as the trace when a check in the loop fails, to tell the table rows apart.
  const char* what;
  Bytes request;
  std::string expected;  // debug rendering of the decoded operation
};

// Each row is decoded and compared through its debug rendering, so one string covers both the kind
// of operation and its fields.
TEST(DecodeRequest, HandledOpcodesBecomeTheirOperations) {
  fuse_open_in open{};
  open.flags = O_RDONLY | O_DIRECTORY;
  fuse_release_in release{};
  release.fh = 9;
  release.flags = O_RDONLY;
  fuse_getattr_in getattr{};
  fuse_getattr_in getattr_of_handle{};
  // A handle counts only when this flag is set. The next object carries the same fh without the
  // flag and has to decode as if there were no handle.
  getattr_of_handle.getattr_flags = FUSE_GETATTR_FH;
  getattr_of_handle.fh = 3;
  fuse_getattr_in handle_without_flag{};
  handle_without_flag.fh = 3;
  // Some rows sit on a border. The read cut to 20 bytes still has fh, offset and size (8 + 8 + 4).
  // The offset 1 << 40 would be lost in a 32-bit field. The mkdir body is 8 bytes of fixed fields
  // and then the name, and is not looked at, because that opcode decodes to Unhandled.
  const std::vector<DecodeCase> cases = {
      {"lookup", make_request(FUSE_LOOKUP, 1, bytes_of_text(std::string_view("docs\0", 5))),
       R"(Lookup { parent: 1, name: "docs" })"},
      {"lookup with bytes after the NUL", make_request(FUSE_LOOKUP, 4, bytes_of_text(std::string_view("a\0zz\0", 5))),
       R"(Lookup { parent: 4, name: "a" })"},
      {"getattr", make_request(FUSE_GETATTR, 5, bytes_of(getattr)), "Getattr { ino: 5 }"},
      {"getattr without body", make_request(FUSE_GETATTR, 1, {}), "Getattr { ino: 1 }"},
      {"getattr through an open file", make_request(FUSE_GETATTR, 5, bytes_of(getattr_of_handle)),
       "Getattr { ino: 5, fh: 3 }"},
      {"getattr with a handle but no flag", make_request(FUSE_GETATTR, 5, bytes_of(handle_without_flag)),
       "Getattr { ino: 5 }"},
      {"opendir", make_request(FUSE_OPENDIR, 2, bytes_of(open)),
       fmt::format("Opendir {{ ino: 2, flags: {} }}", O_RDONLY | O_DIRECTORY)},
      {"readdir", make_request(FUSE_READDIR, 2, bytes_of(read_in(7, 3, 4096))),
       "Readdir { ino: 2, fh: 7, offset: 3, size: 4096, is_plus: false }"},
      {"releasedir", make_request(FUSE_RELEASEDIR, 2, bytes_of(release)), "Releasedir { ino: 2, fh: 9 }"},
      {"read", make_request(FUSE_READ, 3, bytes_of(read_in(0, 1ULL << 40, 131072))),
       "Read { ino: 3, fh: 0, offset: 1099511627776, size: 131072 }"},
      {"read with only the fields it needs", make_request(FUSE_READ, 3, truncated(bytes_of(read_in(1, 2, 3)), 20)),
       "Read { ino: 3, fh: 1, offset: 2, size: 3 }"},
      {"readdirplus", make_request(FUSE_READDIRPLUS, 2, bytes_of(read_in(7, 3, 4096))),
       "Readdir { ino: 2, fh: 7, offset: 3, size: 4096, is_plus: true }"},
      {"open", make_request(FUSE_OPEN, 3, bytes_of(open)),
       fmt::format("Open {{ ino: 3, flags: {} }}", O_RDONLY | O_DIRECTORY)},
      {"release", make_request(FUSE_RELEASE, 3, bytes_of(release)), "Release { ino: 3, fh: 9 }"},
      {"mkdir", make_request(FUSE_MKDIR, 1, bytes_of_text(std::string_view("12345678new\0", 12))),
       "Unhandled { opcode: 9, ino: 1 }"},
      {"statfs", make_request(FUSE_STATFS, 1, {}), "Unhandled { opcode: 17, ino: 1 }"},
      {"forget", make_request(FUSE_FORGET, 3, bytes_of(fuse_forget_in{5})), "Forget { ino: 3, nlookup: 5 }"},
      {"batch forget", make_request(FUSE_BATCH_FORGET, 0, batch_forget({{3, 1}, {1ULL << 40, 7}})),
       "BatchForget { nodes: 2 }"},
      {"empty batch forget", make_request(FUSE_BATCH_FORGET, 0, batch_forget({})), "BatchForget { nodes: 0 }"},
      {"unknown opcode", make_request(9999, 6, {}), "Unhandled { opcode: 9999, ino: 6 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = decode_request(c.request);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(debug_string(request->operation), c.expected);
    EXPECT_EQ(request->header.unique, 77u);
    EXPECT_EQ(request->header.uid, 1000u);
    EXPECT_EQ(request->header.pid, 4242u);
    // The length field was filled in by make_request, so this also shows that the header is passed
    // on unchanged.
    EXPECT_EQ(request->header.len, c.request.size());
  }
}

TEST(DecodeRequest, BatchForgetCarriesEachNodeAndItsCount) {
  // The request bytes are a temporary that is gone after this statement, so the decoded nodes must
  // not point into them. The id 1 << 40 would expose a cut to 32 bits, and the node with a count
  // of 0 must be kept rather than dropped.
  auto request = decode_request(make_request(FUSE_BATCH_FORGET, 0, batch_forget({{3, 1}, {1ULL << 40, 7}, {9, 0}})));
  ASSERT_TRUE(request.has_value()) << request.error().message;
  const auto& batch = std::get<BatchForget>(request->operation);
  ASSERT_EQ(batch.nodes.size(), 3u);
  EXPECT_EQ(batch.nodes[0].ino, 3u);
  EXPECT_EQ(batch.nodes[0].nlookup, 1u);
  EXPECT_EQ(batch.nodes[1].ino, 1ULL << 40);
  EXPECT_EQ(batch.nodes[1].nlookup, 7u);
  EXPECT_EQ(batch.nodes[2].ino, 9u);
  EXPECT_EQ(batch.nodes[2].nlookup, 0u);
}

TEST(DecodeRequest, LookupNameKeepsItsBytesExactly) {
  // A valid two-byte UTF-8 character, a byte that is never valid in UTF-8, a quote and a
  // backslash. Names are plain bytes to the kernel, so decoding must neither check nor escape
  // them; escaping belongs to debug_string.
  const std::string name = "caf\xc3\xa9 \xff\"x\\";
  std::string body = name;
  // The NUL ends the name on the wire and must not appear in the decoded one.
  body.push_back('\0');
  auto request = decode_request(make_request(FUSE_LOOKUP, 9, bytes_of_text(body)));
  ASSERT_TRUE(request.has_value());
  const auto& lookup = std::get<Lookup>(request->operation);
  EXPECT_EQ(lookup.parent, 9u);
  EXPECT_EQ(lookup.name, name);
}

// A request that must be refused, with the kind of error it has to give.
struct MalformedCase {
  const char* what;
  Bytes request;
  DecodeError::Kind kind;
};

TEST(DecodeRequest, MalformedRequestsAreRejected) {
  fuse_open_in open{};
  fuse_release_in release{};
  const auto full_read = bytes_of(read_in(1, 2, 3));
  // Most bodies are cut one byte below what is needed: 3 of 4 for the open flags, 19 of 20 for a
  // read, 7 of 8 for fh and nlookup, and 39 of 40 for two batch nodes. The length cases claim 41
  // for a request of 40 bytes and 40 for one of 80, so a difference either way is an error.
  const std::vector<MalformedCase> cases = {
      {"empty", {}, DecodeError::Kind::TruncatedHeader},
      {"half a header", truncated(make_request(FUSE_GETATTR, 1, {}), 20), DecodeError::Kind::TruncatedHeader},
      {"header one byte short", truncated(make_request(FUSE_GETATTR, 1, {}), sizeof(fuse_in_header) - 1),
       DecodeError::Kind::TruncatedHeader},
      {"length field larger than the bytes", make_request(FUSE_GETATTR, 1, {}, 77, 41),
       DecodeError::Kind::LengthMismatch},
      {"length field smaller than the bytes", make_request(FUSE_READ, 1, full_read, 77, 40),
       DecodeError::Kind::LengthMismatch},
      {"lookup without NUL", make_request(FUSE_LOOKUP, 1, bytes_of_text("docs")), DecodeError::Kind::UnterminatedName},
      {"lookup with empty body", make_request(FUSE_LOOKUP, 1, {}), DecodeError::Kind::UnterminatedName},
      {"opendir without flags", make_request(FUSE_OPENDIR, 1, truncated(bytes_of(open), 3)),
       DecodeError::Kind::TruncatedBody},
      {"readdir short of size", make_request(FUSE_READDIR, 1, truncated(full_read, 19)),
       DecodeError::Kind::TruncatedBody},
      {"read without body", make_request(FUSE_READ, 1, {}), DecodeError::Kind::TruncatedBody},
      {"read short of offset", make_request(FUSE_READ, 1, truncated(full_read, 12)), DecodeError::Kind::TruncatedBody},
      {"releasedir short of fh", make_request(FUSE_RELEASEDIR, 1, truncated(bytes_of(release), 7)),
       DecodeError::Kind::TruncatedBody},
      {"forget short of nlookup", make_request(FUSE_FORGET, 1, Bytes(7)), DecodeError::Kind::TruncatedBody},
      {"batch forget without its count", make_request(FUSE_BATCH_FORGET, 0, Bytes(4)), DecodeError::Kind::TruncatedBody},
      {"batch forget counting more nodes than it carries",
       make_request(FUSE_BATCH_FORGET, 0, truncated(batch_forget({{3, 1}, {4, 1}}), 8 + 16 + 15)),
       DecodeError::Kind::TruncatedBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = decode_request(c.request);
    // Has to stop the test here, since error() may be read only when there is no value.
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().kind, c.kind);
    EXPECT_FALSE(request.error().message.empty());
  }
}

TEST(DecodeRequest, OnlyForgetsInterruptsAndNotifyRepliesGoUnanswered) {
  // The kernel waits for no answer to these four, so a reply would match no waiting request.
  for (std::uint32_t opcode : std::vector<std::uint32_t>{FUSE_FORGET, FUSE_BATCH_FORGET, FUSE_INTERRUPT, FUSE_NOTIFY_REPLY}) {
    EXPECT_FALSE(expects_reply(opcode)) << opcode;
  }
  // An unknown opcode such as 9999 belongs here too: the calling process sleeps until some answer
  // comes, even if it is only an error.
  for (std::uint32_t opcode : std::vector<std::uint32_t>{FUSE_LOOKUP, FUSE_GETATTR, FUSE_OPEN, FUSE_STATFS, FUSE_MKDIR, FUSE_DESTROY, FUSE_INIT,
                               FUSE_READDIRPLUS, 9999u}) {
    EXPECT_TRUE(expects_reply(opcode)) << opcode;
  }
}

// Every operation kind (all alternatives but the last, Unhandled) has the
// row that decodes its opcode into it.
template <std::size_t... Kind>
void expect_a_row_for_each_kind(std::index_sequence<Kind...>) {
  (
      [] {
        // The fold runs this lambda once for each index, in order. A failing ASSERT leaves only
        // the lambda, so the remaining kinds are still checked.
        constexpr std::uint32_t opcode = std::variant_alternative_t<Kind, Operation>::kOpcode;
        SCOPED_TRACE(opcode);
        EXPECT_NE(opcode_info(opcode).decode, nullptr);
        // For a lookup the first zero is the NUL of an empty name, and for a batch forget it is a
        // count of 0, so the same body decodes for all kinds.
        auto request = decode_request(make_request(opcode, 1, Bytes(64)));  // zeros: enough for every body
        ASSERT_TRUE(request.has_value()) << request.error().message;
        // Compares positions in the variant, which catches a row that decodes an opcode into some
        // other operation.
        EXPECT_EQ(request->operation.index(), Kind);
      }(),
      ...);
}

TEST(OpcodeTable, EveryOperationKindHasTheRowThatDecodesIt) {
  // Leaves out the last alternative, Unhandled, which has no opcode of its own. The static_assert
  // below stops the build if a new kind is added after it, because the range would then cover
  // Unhandled and miss the new kind.
  expect_a_row_for_each_kind(std::make_index_sequence<std::variant_size_v<Operation> - 1>{});
  static_assert(std::is_same_v<std::variant_alternative_t<std::variant_size_v<Operation> - 1, Operation>, Unhandled>);
}

TEST(OpcodeTable, ActionsAndDefaultAnswers) {
  struct Case {
    std::uint32_t opcode;
    Action action;
    // What a dispatched opcode gets when the file system gives no answer. Rows with another action
    // leave it at this value and it is not compared for them.
    DefaultAnswer unanswered = DefaultAnswer::NotImplemented;
  };
  const Case cases[] = {
      {FUSE_LOOKUP, Action::Dispatch},
      {FUSE_OPEN, Action::Dispatch},
      {FUSE_READDIRPLUS, Action::Dispatch},
      {9999, Action::Dispatch},
      {FUSE_STATFS, Action::Dispatch, DefaultAnswer::Statfs},
      {FUSE_DESTROY, Action::Destroy},
      {FUSE_INIT, Action::Refuse},
      {FUSE_FORGET, Action::NoReply},
      {FUSE_BATCH_FORGET, Action::NoReply},
      {FUSE_INTERRUPT, Action::Interrupt},
      {FUSE_NOTIFY_REPLY, Action::NoReply},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opcode_info(c.opcode).action, c.action) << c.opcode;
    if (c.action == Action::Dispatch) {
      EXPECT_EQ(opcode_info(c.opcode).default_answer, c.unanswered) << c.opcode;
    }
    // Destroy and Refuse also count as answered: only NoReply and Interrupt go without a reply.
    EXPECT_EQ(expects_reply(c.opcode), c.action != Action::NoReply && c.action != Action::Interrupt) << c.opcode;
  }
}

TEST(DebugString, RendersEachOperation) {
  // Quotes, backslashes and newlines in a name come out escaped, which keeps a rendering on one
  // line. The last row carries 14, the number of FUSE_OPEN, and still renders as Unhandled,
  // because the text follows the variant's alternative and not the opcode.
  const std::vector<std::pair<Operation, std::string>> cases = {
      {Lookup{1, "docs"}, R"(Lookup { parent: 1, name: "docs" })"},
      {Lookup{1, "a \"b\"\\c\n"}, R"(Lookup { parent: 1, name: "a \"b\"\\c\n" })"},
      {Getattr{1}, "Getattr { ino: 1 }"},
      {Opendir{1, 0}, "Opendir { ino: 1, flags: 0 }"},
      {Readdir{2, 0, 0, 4096, false}, "Readdir { ino: 2, fh: 0, offset: 0, size: 4096, is_plus: false }"},
      {Readdir{2, 5, 9, 4096, true}, "Readdir { ino: 2, fh: 5, offset: 9, size: 4096, is_plus: true }"},
      {Releasedir{2, 0}, "Releasedir { ino: 2, fh: 0 }"},
      {Read{3, 0, 0, 4096}, "Read { ino: 3, fh: 0, offset: 0, size: 4096 }"},
      {Unhandled{14, 3}, "Unhandled { opcode: 14, ino: 3 }"},
  };
  for (const auto& [operation, expected] : cases) EXPECT_EQ(debug_string(operation), expected);
}

// ---------------------------------------------------------------- INIT

constexpr std::uint32_t kAllWanted = FUSE_ASYNC_READ | FUSE_ATOMIC_O_TRUNC | FUSE_AUTO_INVAL_DATA | FUSE_ASYNC_DIO |
                                     FUSE_PARALLEL_DIROPS | FUSE_HANDLE_KILLPRIV | FUSE_MAX_PAGES |
                                     FUSE_DO_READDIRPLUS | FUSE_READDIRPLUS_AUTO;

// Fields not set here stay zero, among them the second flag word that newer kernels send.
fuse_init_in kernel_init(std::uint32_t major, std::uint32_t minor, std::uint32_t flags,
                         std::uint32_t readahead = 131072) {
  fuse_init_in in{};
  in.major = major;
  in.minor = minor;
  in.max_readahead = readahead;
  in.flags = flags;
  return in;
}

TEST(InitReply, NewerKernelOfferingEverythingGetsOurSettings) {
  // All 32 flag bits are offered, so the check on flags below also proves that offers we do not
  // want are left out.
  const auto decision = init_reply_for(kernel_init(7, 31, 0xffffffffu, 262144), 4096);
  ASSERT_EQ(decision.kind, InitDecision::Kind::Accept);
  EXPECT_EQ(decision.reply_size, 64u);
  EXPECT_EQ(sizeof(fuse_init_out), 64u);
  const auto& out = decision.reply;
  EXPECT_EQ(out.major, 7u);
  // The lower of the two minors: the kernel says 31 and we speak 29.
  EXPECT_EQ(out.minor, 29u);
  // The kernel's own value comes back unchanged, here 262144 instead of the helper's default.
  EXPECT_EQ(out.max_readahead, 262144u);
  EXPECT_EQ(out.flags, kAllWanted | FUSE_BIG_WRITES);
  EXPECT_NE(out.flags & FUSE_DO_READDIRPLUS, 0u);
  EXPECT_NE(out.flags & FUSE_READDIRPLUS_AUTO, 0u);
  EXPECT_EQ(out.max_background, 512u);
  // Three quarters of max_background.
  EXPECT_EQ(out.congestion_threshold, 384u);
  EXPECT_EQ(out.max_write, 16777216u);
  EXPECT_EQ(out.time_gran, 1u);
  // 16777216 bytes of max_write in 4096-byte pages.
  EXPECT_EQ(out.max_pages, 4096u);
  EXPECT_EQ(out.map_alignment, 0u);
  EXPECT_EQ(out.flags2, 0u);
}

TEST(InitReply, KernelOfferingNothingGetsBigWritesOnly) {
  const auto decision = init_reply_for(kernel_init(7, 31, 0), 4096);
  ASSERT_EQ(decision.kind, InitDecision::Kind::Accept);
  // BIG_WRITES is set although it was not offered; it is the one flag that does not depend on the
  // offer.
  EXPECT_EQ(decision.reply.flags, static_cast<std::uint32_t>(FUSE_BIG_WRITES));
  EXPECT_EQ(decision.reply.max_pages, 0u);  // without MAX_PAGES the field means nothing
  EXPECT_EQ(decision.reply.max_write, 16777216u);
  EXPECT_EQ(decision.reply.time_gran, 1u);
}

TEST(InitReply, EachOfferedFlagIsTakenAlone) {
  // Offering one flag at a time shows that none depends on another: READDIRPLUS_AUTO, for example,
  // is taken even without DO_READDIRPLUS. The page count must appear with MAX_PAGES and stay 0
  // with the rest.
  for (std::uint32_t flag : {FUSE_ASYNC_READ, FUSE_ATOMIC_O_TRUNC, FUSE_AUTO_INVAL_DATA, FUSE_ASYNC_DIO,
                             FUSE_PARALLEL_DIROPS, FUSE_HANDLE_KILLPRIV, FUSE_MAX_PAGES, FUSE_DO_READDIRPLUS,
                             FUSE_READDIRPLUS_AUTO}) {
    const auto decision = init_reply_for(kernel_init(7, 31, flag), 4096);
    EXPECT_EQ(decision.reply.flags, flag | FUSE_BIG_WRITES) << flag;
    EXPECT_EQ(decision.reply.max_pages, flag == FUSE_MAX_PAGES ? 4096u : 0u) << flag;
  }
  // Offers we never take.
  for (std::uint32_t flag : {FUSE_POSIX_LOCKS, FUSE_WRITEBACK_CACHE, FUSE_SPLICE_READ, FUSE_CACHE_SYMLINKS,
                             FUSE_INIT_EXT}) {
    EXPECT_EQ(init_reply_for(kernel_init(7, 31, flag), 4096).reply.flags, static_cast<std::uint32_t>(FUSE_BIG_WRITES))
        << flag;
  }
}

TEST(InitReply, OldestSupportedMinorIsAnsweredInKind) {
  // 7.23 is the lowest minor accepted, and the test after this one refuses 7.22. The reply repeats
  // the kernel's 23, since claiming 29 would promise a protocol it does not know.
  const auto decision = init_reply_for(kernel_init(7, 23, FUSE_ASYNC_READ | FUSE_AUTO_INVAL_DATA), 4096);
  ASSERT_EQ(decision.kind, InitDecision::Kind::Accept);
  EXPECT_EQ(decision.reply.major, 7u);
  EXPECT_EQ(decision.reply.minor, 23u);
  // Kernels from 7.23 on take the full 64-byte reply; older ones expect a shorter layout.
  EXPECT_EQ(decision.reply_size, 64u);
  EXPECT_EQ(decision.reply.flags, static_cast<std::uint32_t>(FUSE_ASYNC_READ | FUSE_AUTO_INVAL_DATA | FUSE_BIG_WRITES));
  EXPECT_EQ(decision.reply.max_write, 16777216u);
  EXPECT_EQ(decision.reply.time_gran, 1u);
}

TEST(InitReply, KernelsOlderThan723AreRefusedWithEproto) {
  // 7.22 lies just below the border. 6.40 shows that the major is compared first: a minor above 23
  // does not make up for an older major.
  for (auto [major, minor] : {std::pair{7u, 22u}, std::pair{7u, 8u}, std::pair{6u, 40u}}) {
    const auto decision = init_reply_for(kernel_init(major, minor, 0xffffffffu), 4096);
    EXPECT_EQ(decision.kind, InitDecision::Kind::Refuse) << major << "." << minor;
    EXPECT_EQ(decision.error, EPROTO);
  }
}

TEST(InitReply, NewerMajorIsAnsweredWithOurVersionAndAwaitsAnother) {
  const auto decision = init_reply_for(kernel_init(8, 1, 0xffffffffu), 4096);
  // The kernel is expected to see our major 7 and send a second INIT in that version, so nothing
  // is settled yet.
  ASSERT_EQ(decision.kind, InitDecision::Kind::AwaitSecondInit);
  EXPECT_EQ(decision.reply.major, 7u);
  EXPECT_EQ(decision.reply.minor, 29u);
  // Just the major and minor numbers, 8 bytes, because the two sides do not yet agree on the
  // layout of the rest.
  EXPECT_EQ(decision.reply_size, static_cast<std::size_t>(FUSE_COMPAT_INIT_OUT_SIZE));
}

TEST(InitReply, MaxPagesFollowsThePageSizeUpTo65535) {
  // max_write divided by the page size: 16777216 / 65536 = 256 and 16777216 / 16384 = 1024. With
  // 256-byte pages the result is 65536, one more than the 16-bit field can hold, so it is capped
  // at 65535.
  EXPECT_EQ(init_reply_for(kernel_init(7, 29, FUSE_MAX_PAGES), 65536).reply.max_pages, 256u);
  EXPECT_EQ(init_reply_for(kernel_init(7, 29, FUSE_MAX_PAGES), 16384).reply.max_pages, 1024u);
  EXPECT_EQ(init_reply_for(kernel_init(7, 29, FUSE_MAX_PAGES), 256).reply.max_pages, 65535u);
}

TEST(InitReply, BufferSizes) {
  // 1 MiB plus one page of 4096: 1048576 + 4096.
  EXPECT_EQ(init_buffer_size(4096), 1052672u);
  // The largest write we allow plus 4096 bytes for what comes before the data: 16777216 + 4096. A
  // larger max_write needs a larger buffer, or the kernel fails the read.
  EXPECT_EQ(kRequestBufferSize, 16781312u);
}

TEST(DecodeInit, ReadsOldAndNewLayouts) {
  // A minor far above ours is decoded without complaint; judging versions is left to
  // init_reply_for.
  const auto in = kernel_init(7, 45, 0x73fffffbu, 131072);
  const auto full = bytes_of(in);  // the 64-byte layout of 7.36 and later
  auto decoded = decode_init(full);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->major, 7u);
  EXPECT_EQ(decoded->minor, 45u);
  EXPECT_EQ(decoded->max_readahead, 131072u);
  EXPECT_EQ(decoded->flags, 0x73fffffbu);
  // The first 16 bytes are major, minor, max_readahead and flags. They are all that is needed, so
  // 15 bytes, which cut into the flags, are refused.
  auto old = decode_init(truncated(full, 16));  // before 7.36
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->flags, 0x73fffffbu);
  EXPECT_FALSE(decode_init(truncated(full, 15)).has_value());
  EXPECT_FALSE(decode_init({}).has_value());
}

// ---------------------------------------------------------------- replies

// A reply channel over a datagram-like socket: every write arrives as one
// message, so "one reply, one writev" can be seen from the other end.
class ReplyWire : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    // SEQPACKET keeps message borders as /dev/fuse does. On a stream socket two writes could
    // arrive as one read and the tests could not count them.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // The channel gets the writing end. The fixture keeps and closes only the reading end.
    channel_ = std::make_shared<ReplyChannel>(pair[0]);
    reader_ = pair[1];
  }
  void TearDown() override { ::close(reader_); }

  // The next message, or nothing when none is waiting.
  std::optional<Bytes> next_message() {
    // A message longer than this 1 MiB would be cut by recv, so replies in these tests have to
    // stay below it.
    Bytes buffer(1 << 20);
    // Does not block, so a reply that never came shows up as a missing message and not as a
    // hanging test.
    const ssize_t n = ::recv(reader_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;  // none waiting, or the writer closed
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  static fuse_out_header header_of(const Bytes& message) {
    fuse_out_header header{};
    EXPECT_GE(message.size(), sizeof header);
    // The check above only records a failure and goes on, since ASSERT cannot be used in a
    // function that returns a value. The copy is therefore limited to the bytes that are there.
    std::memcpy(&header, message.data(), std::min(message.size(), sizeof header));
    return header;
  }

  template <typename T>
  static T body_of(const Bytes& message) {
    T body{};
    // Asks for the exact size, so extra bytes after the body are noticed too.
    EXPECT_EQ(message.size(), sizeof(fuse_out_header) + sizeof(T));
    std::memcpy(&body, message.data() + sizeof(fuse_out_header),
                std::min(sizeof(T), message.size() - sizeof(fuse_out_header)));
    return body;
  }

  std::shared_ptr<ReplyChannel> channel_;
  // TearDown runs even when SetUp fails, and closing -1 then does nothing but return an error.
  int reader_ = -1;
};

// The times, their nanosecond parts and the ids all differ from one another, so an encoder that
// swaps two of them fails. The ctime lies before 1970 on purpose.
FileAttributes sample_attributes() {
  FileAttributes a;
  a.ino = 3;
  a.size = 5;
  a.blocks = 1;
  a.atime = {1700000001, 11};
  a.mtime = {1700000002, 22};
  a.ctime = {-5, 33};
  a.mode = S_IFREG | 0444;
  a.nlink = 1;
  a.uid = 1001;
  a.gid = 1002;
  a.rdev = 7;
  a.blksize = 512;
  return a;
}

void expect_attr(const fuse_attr& out, const FileAttributes& a) {
  EXPECT_EQ(out.ino, a.ino);
  EXPECT_EQ(out.size, a.size);
  EXPECT_EQ(out.blocks, a.blocks);
  EXPECT_EQ(out.atime, static_cast<std::uint64_t>(a.atime.seconds));
  EXPECT_EQ(out.mtime, static_cast<std::uint64_t>(a.mtime.seconds));
  // The wire field is unsigned, so -5 travels as 2^64 - 5 and is turned back into a signed number
  // for the comparison.
  EXPECT_EQ(static_cast<std::int64_t>(out.ctime), a.ctime.seconds);
  EXPECT_EQ(out.atimensec, a.atime.nanoseconds);
  EXPECT_EQ(out.mtimensec, a.mtime.nanoseconds);
  EXPECT_EQ(out.ctimensec, a.ctime.nanoseconds);
  EXPECT_EQ(out.mode, a.mode);
  EXPECT_EQ(out.nlink, a.nlink);
  EXPECT_EQ(out.uid, a.uid);
  EXPECT_EQ(out.gid, a.gid);
  EXPECT_EQ(out.rdev, a.rdev);
  EXPECT_EQ(out.blksize, a.blksize);
  EXPECT_EQ(out.flags, 0u);
}

TEST_F(ReplyWire, EntryReplyIsHeaderAndFuseEntryOut) {
  RequestContext context(channel_, 1234);
  // The two lifetimes share their seconds but have 5 and 6 nanoseconds, which tells the entry's
  // from the attributes'.
  const EntryReply reply{3, 0, {86400, 5}, {86400, 6}, sample_attributes()};
  ASSERT_TRUE(context.reply(reply).has_value());
  EXPECT_TRUE(context.replied());
  auto message = next_message();
  ASSERT_TRUE(message);
  const auto header = header_of(*message);
  // A 16-byte header and a 128-byte body, so 144. The length counts the header itself.
  EXPECT_EQ(header.len, sizeof(fuse_out_header) + sizeof(fuse_entry_out));
  EXPECT_EQ(header.error, 0);
  // The kernel finds the waiting request by this number, so it has to be the one the context was
  // made with.
  EXPECT_EQ(header.unique, 1234u);
  const auto body = body_of<fuse_entry_out>(*message);
  EXPECT_EQ(body.nodeid, 3u);
  EXPECT_EQ(body.generation, 0u);
  EXPECT_EQ(body.entry_valid, 86400u);
  EXPECT_EQ(body.entry_valid_nsec, 5u);
  EXPECT_EQ(body.attr_valid, 86400u);
  EXPECT_EQ(body.attr_valid_nsec, 6u);
  expect_attr(body.attr, reply.attr);
}

TEST_F(ReplyWire, AttrReplyIsHeaderAndFuseAttrOut) {
  RequestContext context(channel_, 99);
  const AttrReply reply{{1, 500}, sample_attributes()};
  ASSERT_TRUE(context.reply(reply).has_value());
  auto message = next_message();
  ASSERT_TRUE(message);
  const auto header = header_of(*message);
  // 16 bytes of header and 104 of body, so 120.
  EXPECT_EQ(header.len, sizeof(fuse_out_header) + sizeof(fuse_attr_out));
  EXPECT_EQ(header.error, 0);
  EXPECT_EQ(header.unique, 99u);
  const auto body = body_of<fuse_attr_out>(*message);
  EXPECT_EQ(body.attr_valid, 1u);
  EXPECT_EQ(body.attr_valid_nsec, 500u);
  EXPECT_EQ(body.dummy, 0u);
  expect_attr(body.attr, reply.attr);
}

TEST_F(ReplyWire, OpenReplyIsHeaderAndFuseOpenOut) {
  RequestContext context(channel_, 5);
  // The handle uses all 64 bits, so a cut to 32 or a sign change on the way would show.
  ASSERT_TRUE(context.reply(OpenReply{0xfeedface12345678ULL, 0}).has_value());
  auto message = next_message();
  ASSERT_TRUE(message);
  const auto header = header_of(*message);
  EXPECT_EQ(header.len, sizeof(fuse_out_header) + sizeof(fuse_open_out));
  EXPECT_EQ(header.unique, 5u);
  const auto body = body_of<fuse_open_out>(*message);
  EXPECT_EQ(body.fh, 0xfeedface12345678ULL);
  EXPECT_EQ(body.open_flags, 0u);
  EXPECT_EQ(body.padding, 0u);
}

// A notification is written apart from the lanes, as the kernel reads it:
// unique 0, the notification's code in the error field, the attributes
// only (a negative offset: no page is waited for).
TEST_F(ReplyWire, InvalidateInodeIsANotificationForTheWholeFile) {
  DeviceNotifier notifier(channel_);
  notifier.invalidate_inode(42);
  std::optional<Bytes> message;
  // The notification need not have been written when invalidate_inode returns, so the test polls
  // every 10 ms for up to 5 seconds. A slow machine waits longer instead of failing.
  for (int waited = 0; !message && waited < 5000; waited += 10) {
    message = next_message();
    if (!message) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(message);
  const auto header = header_of(*message);
  EXPECT_EQ(header.len, sizeof(fuse_out_header) + sizeof(fuse_notify_inval_inode_out));
  // Positive here, while errors in replies are negative. Together with unique 0 this is how the
  // kernel tells a notification from a reply.
  EXPECT_EQ(header.error, FUSE_NOTIFY_INVAL_INODE);
  EXPECT_EQ(header.unique, 0u);
  const auto body = body_of<fuse_notify_inval_inode_out>(*message);
  EXPECT_EQ(body.ino, 42u);
  EXPECT_EQ(body.off, -1);
  EXPECT_EQ(body.len, 0);
  // Once stopped, nothing more is written.
  notifier.stop();
  notifier.invalidate_inode(43);
  // That nothing arrives can only be watched for a while; the pause gives a late write time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(next_message());
}

// A name to drop: the directory's node id, the name's length without its
// NUL, then the name and the NUL, in one write.
TEST_F(ReplyWire, InvalidateEntryNamesTheDirectoryAndTheName) {
  DeviceNotifier notifier(channel_);
  // The accented letter takes two bytes, so the name is 7 bytes long for 6 characters. Counting
  // characters would give a wrong namelen.
  notifier.invalidate_entry(7, "caf\xc3\xa9 x");
  std::optional<Bytes> message;
  for (int waited = 0; !message && waited < 5000; waited += 10) {
    message = next_message();
    if (!message) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(message);
  const std::string name = "caf\xc3\xa9 x";
  const auto header = header_of(*message);
  // 16 for the header, 16 for the fixed part, 7 for the name and 1 for the NUL: 40 in all. The NUL
  // counts here but not in namelen.
  EXPECT_EQ(header.len, sizeof(fuse_out_header) + sizeof(fuse_notify_inval_entry_out) + name.size() + 1);
  EXPECT_EQ(header.len, message->size());
  EXPECT_EQ(header.error, FUSE_NOTIFY_INVAL_ENTRY);
  EXPECT_EQ(header.unique, 0u);
  fuse_notify_inval_entry_out body;
  std::memcpy(&body, message->data() + sizeof(fuse_out_header), sizeof body);
  EXPECT_EQ(body.parent, 7u);
  EXPECT_EQ(body.namelen, name.size());
  EXPECT_EQ(body.flags, 0u);
  const std::size_t at = sizeof(fuse_out_header) + sizeof(fuse_notify_inval_entry_out);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->data() + at), name.size()), name);
  // The kernel expects the terminator as the last byte after the name.
  EXPECT_EQ(message->back(), std::byte{0});
}

TEST_F(ReplyWire, ErrorAndEmptyRepliesAreBareHeaders) {
  // Callers pass a positive errno and the wire carries it negated.
  const std::vector<std::pair<int, int>> cases = {
      {ENOENT, -ENOENT}, {EIO, -EIO}, {ENOSYS, -ENOSYS}, {ENODATA, -ENODATA},
      // Values the kernel would refuse are sent as EIO.
      {0, -EIO}, {-2, -EIO}, {512, -EIO}};
  // Raised before each use, so the seven cases run as 11 to 17 and each reply can be matched with
  // its own context.
  std::uint64_t unique = 10;
  for (auto [errno_value, wire] : cases) {
    RequestContext context(channel_, ++unique);
    ASSERT_TRUE(context.reply_error(errno_value).has_value());
    auto message = next_message();
    ASSERT_TRUE(message);
    ASSERT_EQ(message->size(), sizeof(fuse_out_header));
    const auto header = header_of(*message);
    EXPECT_EQ(header.len, sizeof(fuse_out_header));
    EXPECT_EQ(header.error, wire) << errno_value;
    EXPECT_EQ(header.unique, unique);
  }
  // Success without a body: the same 16 bytes as an error, but with 0 in the error field.
  RequestContext empty(channel_, 3);
  ASSERT_TRUE(empty.reply_empty().has_value());
  auto message = next_message();
  ASSERT_TRUE(message);
  ASSERT_EQ(message->size(), sizeof(fuse_out_header));
  EXPECT_EQ(header_of(*message).error, 0);
  EXPECT_EQ(header_of(*message).len, sizeof(fuse_out_header));
}

TEST_F(ReplyWire, DataReplySendsThePiecesBackToBackInOneWrite) {
  const auto first = bytes_of_text("wor");
  const auto second = bytes_of_text("ld");
  // The spans only point at the two buffers, which must live until the reply is written. The empty
  // piece in the middle must add nothing and must not end the list early.
  const std::span<const std::byte> pieces[] = {first, {}, second};
  RequestContext context(channel_, 8);
  ASSERT_TRUE(context.reply_data(pieces).has_value());
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(header_of(*message).len, sizeof(fuse_out_header) + 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->data()) + sizeof(fuse_out_header), 5), "world");
  EXPECT_FALSE(next_message());  // nothing more than the one message

  // No pieces at all is still a successful reply; for a read it is how the end of a file is told.
  RequestContext none(channel_, 9);
  ASSERT_TRUE(none.reply_data({}).has_value());
  message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->size(), sizeof(fuse_out_header));
}

TEST_F(ReplyWire, MorePiecesThanWritevTakesStillMakeOneReply) {
  std::vector<DirectoryEntry> entries;
  // writev refuses more than IOV_MAX buffers, and the header needs one as well. Splitting the
  // pieces over two calls is no way out, because the kernel takes each write as one whole reply.
  // With the usual limit of 1024 this makes 1124 entries of 32 bytes.
  for (int i = 0; i < IOV_MAX + 100; ++i) entries.emplace_back(i + 10, i + 1, kTypeUnknown, std::to_string(i));
  std::vector<std::span<const std::byte>> pieces;
  std::size_t total = 0;
  for (const auto& entry : entries) {
    // Taken only after the vector is complete, since adding entries could move the ones these
    // spans point into.
    pieces.push_back(entry.bytes());
    total += entry.size();
  }
  RequestContext context(channel_, 12);
  ASSERT_TRUE(context.reply_data(pieces).has_value());
  auto message = next_message();
  ASSERT_TRUE(message);
  ASSERT_EQ(message->size(), sizeof(fuse_out_header) + total);
  EXPECT_EQ(header_of(*message).len, message->size());
  std::size_t offset = sizeof(fuse_out_header);
  for (const auto& entry : entries) {
    // Compared piece by piece in the original order, so joined pieces that were swapped or dropped
    // are found at the first difference.
    ASSERT_EQ(std::memcmp(message->data() + offset, entry.bytes().data(), entry.size()), 0);
    offset += entry.size();
  }
  EXPECT_FALSE(next_message());
}

TEST_F(ReplyWire, SecondReplyIsRefusedAndNotWritten) {
  RequestContext context(channel_, 21);
  ASSERT_TRUE(context.reply_empty().has_value());
  ASSERT_TRUE(next_message());
  // A context answers once. A second answer, an error or a value alike, is reported to the caller
  // and must not reach the device, where the request number is no longer waiting.
  auto again = context.reply_error(ENOENT);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), make_error_code(ReplyFailure::AlreadyReplied));
  auto data = context.reply(OpenReply{1, 0});
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error(), make_error_code(ReplyFailure::AlreadyReplied));
  EXPECT_FALSE(next_message());
}

TEST_F(ReplyWire, MovedContextRepliesOnceFromItsNewOwner) {
  RequestContext original(channel_, 31);
  RequestContext moved(std::move(original));
  // Moving takes the right to answer along. The old object then behaves like one that has already
  // replied, so the two cannot both write.
  EXPECT_TRUE(original.replied());  // nothing is left to answer through it
  EXPECT_FALSE(original.reply_empty().has_value());
  EXPECT_FALSE(moved.replied());
  ASSERT_TRUE(moved.reply_empty().has_value());
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(header_of(*message).unique, 31u);
  EXPECT_FALSE(next_message());
}

TEST_F(ReplyWire, ReplyAfterCloseFailsWithoutWriting) {
  RequestContext context(channel_, 41);
  channel_->close();
  // The descriptor is given up at once, so a later reply cannot reach another file that has since
  // been given the same number.
  EXPECT_EQ(channel_->fd(), -1);
  auto result = context.reply_empty();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), make_error_code(ReplyFailure::ChannelClosed));
  // The failed attempt still uses up the context, so it will not be tried again.
  EXPECT_TRUE(context.replied());
  // With the writing end closed recv returns 0, which next_message also treats as no message.
  EXPECT_FALSE(next_message());
}

TEST_F(ReplyWire, DeviceErrorsAreReported) {
  ::close(reader_);
  reader_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // keep TearDown's close harmless
  RequestContext context(channel_, 51);
  // The other end of the socket is closed, so it is the system call that fails here and not a
  // check made before it.
  auto result = context.reply_empty();
  ASSERT_FALSE(result.has_value());
  // The category separates a failure of the device from the channel's own ReplyFailure codes.
  EXPECT_EQ(result.error().category(), std::system_category());
}

TEST(DefaultStatfs, ZerosWith512ByteBlocksAnd255ByteNames) {
  // These are the numbers that the mount test sees through stat -f.
  const auto out = default_statfs();
  EXPECT_EQ(sizeof out, 80u);
  EXPECT_EQ(out.st.bsize, 512u);
  EXPECT_EQ(out.st.frsize, 512u);
  EXPECT_EQ(out.st.namelen, 255u);
  EXPECT_EQ(out.st.blocks, 0u);
  EXPECT_EQ(out.st.bfree, 0u);
  EXPECT_EQ(out.st.bavail, 0u);
  EXPECT_EQ(out.st.files, 0u);
  EXPECT_EQ(out.st.ffree, 0u);
}

// ---------------------------------------------------------------- dirents

TEST(DirectoryEntryLayout, KernelLayoutPaddedWithZerosToEightBytes) {
  // The fixed part is 24 bytes and the total is rounded up to a multiple of 8. One letter gives
  // 25, so 32; eight give exactly 32 without padding; nine give 33, so 40; and 255 give 279, so
  // 280.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 24}, {"a", 32}, {"abcdefg", 32}, {"abcdefgh", 32}, {"abcdefghi", 40}, {std::string(255, 'n'), 280}};
  for (const auto& [name, size] : cases) {
    SCOPED_TRACE(name.size());
    // Each byte of the node id is different, so a wrong byte order or a cut value cannot go
    // unnoticed.
    const DirectoryEntry entry(0x0102030405060708ULL, 77, kTypeDirectory, name);
    ASSERT_EQ(entry.size(), size);
    ASSERT_EQ(entry.bytes().size(), size);
    EXPECT_EQ(entry.size(), FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size()));
    fuse_dirent head{};
    // Copies the fixed part alone, as the entry with the empty name has no bytes beyond it.
    std::memcpy(&head, entry.bytes().data(), FUSE_NAME_OFFSET);
    EXPECT_EQ(head.ino, 0x0102030405060708ULL);
    EXPECT_EQ(head.off, 77u);
    EXPECT_EQ(head.namelen, name.size());
    EXPECT_EQ(head.type, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.bytes().data()) + FUSE_NAME_OFFSET, name.size()), name);
    // Does not run at all for names that end on a multiple of 8, such as "" and "abcdefgh".
    for (std::size_t i = FUSE_NAME_OFFSET + name.size(); i < size; ++i) {
      EXPECT_EQ(entry.bytes()[i], std::byte{0}) << "padding byte " << i;
    }
    EXPECT_EQ(entry.ino(), 0x0102030405060708ULL);
    EXPECT_EQ(entry.offset(), 77u);
    EXPECT_EQ(entry.type(), kTypeDirectory);
    EXPECT_EQ(entry.name(), name);
  }
}

// A reply's records back to back in the kernel's layouts (fuse_dirent, or
// fuse_direntplus: the entry, then the dirent), each padded with zeros to
// eight bytes, taken while the reply stays below the size asked for.
TEST(DirectoryReplyLayout, RecordsInTheKernelsLayoutsWhileTheyStayBelowTheSize) {
  EntryReply entry{.node_id = 9, .generation = 0, .entry_valid = {60, 0}, .attr_valid = {60, 0}, .attr = {}};
  entry.attr.ino = 9;
  entry.attr.size = 1234;
  entry.attr.mode = 0100444;
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "READDIRPLUS" : "READDIR");
    // A READDIRPLUS record puts the 128-byte entry in front of the same dirent, so all offsets
    // move by that much.
    const std::size_t head = plus ? sizeof(fuse_entry_out) : 0;
    ASSERT_EQ(head + FUSE_NAME_OFFSET, plus ? FUSE_NAME_OFFSET_DIRENTPLUS : FUSE_NAME_OFFSET);
    const std::size_t first = head + 32;   // "." pads to 32 bytes
    const std::size_t second = head + 40;  // "a-longer" + 1 byte pads to 40
    // One byte more than the two records need: 32 + 40 + 1 = 73 for READDIR. The second add ends
    // at 72, which is below 73 and fits; even an empty name would then bring the reply to 96.
    DirectoryReply reply(static_cast<std::uint32_t>(first + second + 1), plus);
    ASSERT_TRUE(reply.add(1, 1, kTypeDirectory, "."));
    ASSERT_TRUE(reply.add(9, 2, kTypeRegular, "a-longer1", &entry));
    EXPECT_FALSE(reply.add(10, 3, kTypeRegular, ""));  // the smallest record no longer fits
    // The refused add must leave no partial record behind.
    ASSERT_EQ(reply.bytes().size(), first + second);
    // The name "." takes one byte after the fixed part, so the seven bytes up to the next record
    // are padding.
    for (std::size_t i = head + FUSE_NAME_OFFSET + 1; i < first; ++i) EXPECT_EQ(reply.bytes()[i], std::byte{0}) << i;

    // Reads the bytes back into records, so writer and reader are checked against each other as
    // well as against the sizes above.
    auto records = read_directory_reply(reply.bytes(), plus);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].name, ".");
    EXPECT_EQ((*records)[0].type, kTypeDirectory);
    EXPECT_EQ((*records)[1].ino, 9u);
    EXPECT_EQ((*records)[1].offset, 2u);
    EXPECT_EQ((*records)[1].type, kTypeRegular);
    EXPECT_EQ((*records)[1].name, "a-longer1");
    if (plus) {
      // "." is a name only: the kernel takes no lookup for a node id of 0.
      EXPECT_EQ((*records)[0].entry->nodeid, 0u);
      EXPECT_EQ((*records)[1].entry->nodeid, 9u);
      EXPECT_EQ((*records)[1].entry->attr.size, 1234u);
      EXPECT_EQ((*records)[1].entry->attr_valid, 60u);
    } else {
      EXPECT_FALSE((*records)[1].entry.has_value());
    }
    // A reply exactly as long as the size is not taken either.
    DirectoryReply exact(static_cast<std::uint32_t>(first), plus);
    // A record of 32 bytes in a reply of size 32 is turned down, because the total has to stay
    // below the size and not just reach it.
    EXPECT_FALSE(exact.add(1, 1, kTypeDirectory, "."));
    EXPECT_TRUE(exact.bytes().empty());
  }
}

// ---------------------------------------------------------------- errors

TEST(SessionErrorDebug, RendersKindWithOsErrorOrMessage) {
  using Kind = SessionError::Kind;
  // With a system error the code and its text are shown, and the error's own message follows as
  // context unless it is empty. Without one the message stands alone. Quotes inside a message are
  // escaped, while the helper's backquote is left as it is.
  const std::pair<SessionError, std::string> cases[] = {
      {{Kind::Io, "", std::error_code(ENODEV, std::system_category())},
       R"(Io { code: 19, message: "No such device" })"},
      {{Kind::Io, "reading a request", std::error_code(EIO, std::system_category())},
       R"(Io { code: 5, message: "Input/output error", context: "reading a request" })"},
      {{Kind::MountHelper, "fusermount3: bad mount point `/x': No such file or directory", {}},
       R"(MountHelper { message: "fusermount3: bad mount point `/x': No such file or directory" })"},
      {{Kind::Init, "say \"no\"", {}}, R"(Init { message: "say \"no\"" })"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(error.debug(), expected);
}

// ---------------------------------------------------------------- helper

class HelperSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/dravik-helper-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path make(const std::string& directory, const std::string& name, bool executable) {
    std::filesystem::create_directories(root_ / directory);
    auto path = root_ / directory / name;
    // The stream is a temporary and is closed at the end of the statement, so the content is
    // written before the permissions change.
    std::ofstream(path) << "#!/bin/sh\n";
    // Without any execute bit even root may not run the file, so the case holds under root as
    // well.
    std::filesystem::permissions(path, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
    return path;
  }

  std::filesystem::path root_;
};

TEST_F(HelperSearch, PrefersFusermount3AndFallsBackToFusermount) {
  const auto old_name = make("b", "fusermount", true);
  const auto a = (root_ / "a").string();
  const auto b = (root_ / "b").string();
  std::filesystem::create_directories(root_ / "a");
  // The directory "a" exists but holds no helper, so the search must go on to the next entry. With
  // no fusermount3 anywhere the older name is accepted.
  EXPECT_EQ(find_mount_helper(a + ":" + b), old_name);
  const auto new_name = make("c", "fusermount3", true);
  const auto c = (root_ / "c").string();
  // The name outranks the position in PATH: fusermount3 in the last directory wins over fusermount
  // in an earlier one.
  EXPECT_EQ(find_mount_helper(a + ":" + b + ":" + c), new_name);
}

TEST_F(HelperSearch, SkipsNonExecutablesDirectoriesAndEmptyEntries) {
  make("a", "fusermount3", false);
  // A directory normally has execute bits too, so looking at permissions alone would take it for a
  // helper.
  std::filesystem::create_directories(root_ / "b" / "fusermount3");
  const auto good = make("c", "fusermount3", true);
  // Empty entries stand at the start, in the middle and at the end. A shell reads them as the
  // current directory, but here they are passed over.
  const auto path = "::" + (root_ / "a").string() + "::" + (root_ / "b").string() + ":" + (root_ / "c").string() + ":";
  EXPECT_EQ(find_mount_helper(path), good);
}

TEST_F(HelperSearch, NothingFoundOnAnEmptyOrUselessPath) {
  EXPECT_FALSE(find_mount_helper(""));
  EXPECT_FALSE(find_mount_helper(":::"));
  // A directory that exists but contains neither name.
  EXPECT_FALSE(find_mount_helper(root_.string()));
}

}  // namespace
}  // namespace dravik::fuse
