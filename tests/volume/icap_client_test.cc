// ICAPClient against a real c-icap with clamd (the fixture, started once for
// the suite) and against a scripted responder in python3 for what a real
// server does not do: answers in 1-byte segments, an oversized head, no
// preview, silence.
#include "kolm/volume/icap_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolm/runtime/settings.h"
#include "tests/manager/process_runner.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/icap_fixture.h"

namespace {

using kolm_test::ChildProcess;
using kolm_test::ICAPFixture;
using kolm_test::ICAPSuite;

// What one file's exchange saw, run as the scanner runs it.
struct ScanResult {
  TSK_ReturnStatus status = TSK_OK;  // first failure of the exchange
  // Set only when the exchange itself succeeded. After a failed status it still holds TSK_OK and
  // infected still holds false, so neither means anything until status has been checked.
  TSK_ReturnStatus verdict = TSK_OK;
  bool infected = false;
  ICAPOptionsResponse options;
  ICAPRespModResponse response;
  std::vector<int> codes;  // every RESPMOD answer's code in order
  int pieces = 0;          // chunks sent after the preview
};

// Runs one file through a whole exchange on one connection: OPTIONS, the preview, then pieces for
// as long as the last answer is 100, then the verdict. A failed step skips the later ones and its
// status is what the caller gets; the socket is closed on every path on which the connect
// succeeded.
ScanResult Scan(ICAPClient* client, const std::string& data, const std::string& name) {
  ScanResult r;
  if ((r.status = client->ICAPSocketConnect()) != TSK_OK) {
    return r;
  }
  if ((r.status = client->SendOptionsRequest(&r.options)) == TSK_OK) {
    // The smaller of what the server announced and what the file has: 1024 announced and 10 bytes
    // of data give 10. With nothing announced it is 0, and the preview goes out empty.
    const uint64_t preview = std::min<uint64_t>(r.options.preview, data.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    // Both numbers are passed, the announced preview and the length really sent. The file size
    // goes along as well; a preview that covers the whole file ends with "0; ieof", as
    // RequestsAreSentByteForByte shows.
    r.status = client->SendResponseModPreviewRequest(
        bytes, r.options.preview, preview, name, data.size(), "2027-01-01 00:00:00", &r.response);
    // The preview bytes are not sent again, so the pieces start right after them.
    uint64_t sent = preview;
    if (r.status == TSK_OK) {
      r.codes.push_back(r.response.statusCode);
    }
    // The piece size follows from the OPTIONS answer. The cases below see 1024 for an announced
    // preview of 1024, and 65536 when none is announced.
    const uint32_t piece = ICAPChunkSize(r.options);
    while (r.status == TSK_OK && r.response.statusCode == 100) {
      // The last piece is the remainder: 3000 bytes with a preview of 1024 go out as 1024 in the
      // preview, then 1024 and 952.
      const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(piece, data.size() - sent));
      r.status = client->SendDataChunks(piece, len, bytes + sent, &r.response);
      sent += len;
      r.pieces++;
      // A piece in the middle of the file leaves the 100 of the preview in the response, which is
      // no new answer and is not recorded. A code is added when the server answers early or when
      // the last piece is out, so 3073 bytes in three pieces give {100, 204}.
      if (r.status == TSK_OK && (r.response.statusCode != 100 || sent == data.size())) {
        r.codes.push_back(r.response.statusCode);
      }
    }
    if (r.status == TSK_OK) {
      r.verdict = ICAPRespModVerdict(r.response, &r.infected);
    }
  }
  // The result of the close is dropped on purpose of keeping r.status as the outcome of the
  // exchange.
  client->ICAPSocketClose();
  return r;
}

// Counts the captured lines that hold the text; a line that holds it twice counts once. The caller
// needs a LogCapture of its own around the code it checks.
int CountLines(const std::string& text) {
  int n = 0;
  for (const std::string& l : LogCapture::Lines()) {
    n += l.find(text) != std::string::npos;
  }
  return n;
}

// Repeatable lower-case data, 'a' to 'w' with a period of 23. As 1024 % 23 is 12, the second
// 1024-byte piece starts with 'm' and not with 'a' again.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) {
    s[i] = static_cast<char>('a' + i % 23);
  }
  return s;
}

// Joins the fiber runtime, set up for each test, with the servers, which are shared by the suite.
// A test that stops a server has to start it again before it ends, or the tests after it fail.
class ICAPClientTest : public FiberRuntimeTest, public ICAPSuite {
 protected:
  static void SetUpTestSuite() { StartSuite(); }
  static void TearDownTestSuite() { StopSuite(); }
  void SetUp() override {
    // The runtime comes first. A fatal failure in SetUp keeps gtest from running the test body, so
    // a suite that could not start reports its error in each test instead of failing somewhere in
    // an exchange.
    FiberRuntimeTest::SetUp();
    // A missing package fails the test.
    ASSERT_EQ(startError_, nullptr) << *startError_;
  }

  // Host stays at its default; the port is the fixture's. Being static, it can be called from the
  // lambdas that capture nothing.
  static ICAPServerConfig Config(const std::string& service = "avscan") {
    ICAPServerConfig c;
    c.port = fixture_->port();
    c.service = service;
    return c;
  }
};

TEST_F(ICAPClientTest, OptionsAnnouncesThePreview) {
  LogCapture log;
  // An ASSERT inside the lambda returns from the lambda only, so the check of the log below runs
  // in either case.
  RunOnMain([] {
    ICAPClient client(Config());
    ASSERT_EQ(client.ICAPSocketConnect(), TSK_OK);
    ICAPOptionsResponse options;
    ASSERT_EQ(client.SendOptionsRequest(&options), TSK_OK);
    EXPECT_EQ(options.statusCode, 200);
    EXPECT_EQ(options.preview, 1024);
    EXPECT_NE(options.methods.find("RESPMOD"), std::string::npos);
    EXPECT_EQ(options.methods.substr(0, 1), " ");  // the value keeps its blank
    EXPECT_FALSE(options.isTag.empty());
    EXPECT_GT(options.optionsTTL, 0);
    EXPECT_EQ(client.ICAPSocketClose(), TSK_OK);
  });
  // The answer may arrive in several reads, yet its end must be noticed exactly once.
  EXPECT_EQ(CountLines("ICAPCLI: ReadData : Response is complete. status = "), 1);
}

// Files through the whole exchange: the preview of 1024 bytes, the chunks
// after a 100, the verdict; every case ends in one final answer without a
// time-out (a wait would show as the time-out line).
TEST_F(ICAPClientTest, FilesGetTheirVerdict) {
  const std::string marker = ICAPFixture::kMarker;
  struct Case {
    const char* what;
    std::string data;
    std::vector<int> codes;
    int pieces;
    bool infected;
    const char* threat;  // in X-Infection-Found
  };
  // The piece counts follow from a preview of 1024. The second case is always 3000 bytes, whatever
  // the length of the marker, which starts at offset 2000 and so in the first piece after the
  // preview. 3 * 1024 + 1 leaves 2049 bytes, sent as 1024, 1024 and 1. A file of exactly 1024
  // bytes is complete with its preview and gets 204 without a 100.
  const Case cases[] = {
      {"10 bytes, one preview", "0123456789", {204}, 0, false, nullptr},
      {"marker past the preview",
       Pattern(2000) + marker + Pattern(3000 - 2000 - marker.size()),
       {100, 200},
       2,
       true,
       "Threat=KOLM.Test.Marker"},
      {"marker in the preview", Pattern(10) + marker, {200}, 0, true, "Threat=KOLM.Test.Marker"},
      {"eicar", ICAPFixture::Eicar(), {200}, 0, true, "Threat=KOLM.Test.EICAR"},
      {"exactly the preview", Pattern(1024), {204}, 0, false, nullptr},
      {"twice the preview", Pattern(2048), {100, 204}, 1, false, nullptr},
      {"three pieces and a bit", Pattern(3 * 1024 + 1), {100, 204}, 3, false, nullptr},
  };
  // One capture for all cases, so the count after the loop covers every exchange.
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanResult r;
    RunOnMain([&] {
      ICAPClient client(Config());
      r = Scan(&client, c.data, std::string("file-") + c.what);
    });
    ASSERT_EQ(r.status, TSK_OK);
    EXPECT_EQ(r.codes, c.codes);
    EXPECT_EQ(r.pieces, c.pieces);
    EXPECT_EQ(r.verdict, TSK_OK);
    EXPECT_EQ(r.infected, c.infected);
    // Only a part of the header is compared, as the server may put more around the threat. Without
    // a threat the header must be missing or empty.
    if (c.threat != nullptr) {
      EXPECT_NE(r.response.xInfectionFound.find(c.threat), std::string::npos)
          << r.response.xInfectionFound;
    } else {
      EXPECT_EQ(r.response.xInfectionFound, "");
    }
  }
  EXPECT_EQ(CountLines("Timed out"), 0);
}

// Failures of the server: none of them judges a file clean.
TEST_F(ICAPClientTest, ServerFailuresJudgeNothing) {
  LogCapture log;
  // An unknown service: 404 to OPTIONS, and to a RESPMOD sent anyway.
  RunOnMain([] {
    ICAPClient client(Config("nosuch"));
    ASSERT_EQ(client.ICAPSocketConnect(), TSK_OK);
    ICAPOptionsResponse options;
    EXPECT_EQ(client.SendOptionsRequest(&options), TSK_FAILURE);
    EXPECT_EQ(options.statusCode, 404);
    client.ICAPSocketClose();
    // A new connection, so that the RESPMOD is not affected by the refused OPTIONS request on the
    // first one. The same client object can connect again after a close.
    ASSERT_EQ(client.ICAPSocketConnect(), TSK_OK);
    // c-icap answers at the head and closes: the answer, or a failed write.
    ICAPRespModResponse response;
    const std::string data = "0123456789";
    const TSK_ReturnStatus status = client.SendResponseModPreviewRequest(
        reinterpret_cast<const uint8_t*>(data.data()), 1024, 10, "f", 10, "t", &response);
    // Both outcomes are accepted, since it depends on timing whether the client still reads the
    // answer. If it does, the exchange counts as successful and it is the verdict that fails.
    if (status == TSK_OK) {
      EXPECT_EQ(response.statusCode, 404);
      bool infected = true;
      EXPECT_EQ(ICAPRespModVerdict(response, &infected), TSK_FAILURE);
    }
  });
  EXPECT_EQ(CountLines("ICAPCLI: Options Response Received = 404."), 1);

  // The engine down: c-icap answers 500.
  fixture_->StopClamd();
  ScanResult r;
  RunOnMain([&] {
    ICAPClient client(Config());
    r = Scan(&client, "0123456789", "f");
  });
  // The two results differ here: the server did answer, so the exchange is TSK_OK, but a 500
  // without an infection header gives no verdict.
  EXPECT_EQ(r.status, TSK_OK);
  EXPECT_EQ(r.codes, std::vector<int>{500});
  EXPECT_EQ(r.verdict, TSK_FAILURE);
  EXPECT_EQ(CountLines("ICAPCLI: RESPMOD Response Received = 500."), 1);

  // The ICAP server down: no connection.
  fixture_->StopICAP();
  RunOnMain([&] {
    ICAPClient client(Config());
    r = Scan(&client, "0123456789", "f");
  });
  EXPECT_NE(r.status, TSK_OK);
  // The text stops before the status number, so the test does not depend on which error the
  // refused connection yields. The fixture still reports its port after the stop.
  const std::string line =
      "ICAPCLI: Socket creation at 127.0.0.1:" + std::to_string(fixture_->port()) +
      " failed with status ";
  EXPECT_EQ(CountLines(line), 1);

  // Both back for any later test of the suite.
  std::string error;
  // The checks above at the level of the test are all EXPECTs, and the ASSERTs in the lambda leave
  // only the lambda, so a failed check does not keep the servers from being restarted.
  ASSERT_TRUE(fixture_->StartClamd(&error)) << error;
  ASSERT_TRUE(fixture_->StartICAP(&error)) << error;
}

// ---- the scripted responder ----

// Answers OPTIONS and RESPMOD like an ICAP server, per mode:
//   record    Preview 4096; answers 204
//   onebyte   Preview 1024; every answer in 1-byte segments
//   bighead   an OPTIONS answer whose head is 1500 bytes
//   nopreview no Preview; answers the empty preview with 100, then 204
//   silent    reads and never answers
// Prints its port, then writes each connection's bytes to conn<N>.bin and
// the RESPMOD chunk sizes to chunks<N>.txt in the directory.
constexpr const char* kResponder = R"PY(
import socket, sys, time
mode, out = sys.argv[1], sys.argv[2]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(8)
print(srv.getsockname()[1], flush=True)

class Conn:
    def __init__(self, c, n):
        self.c, self.buf, self.n = c, b"", n
        self.log = open("%s/conn%d.bin" % (out, n), "wb")
    def more(self):
        d = self.c.recv(65536)
        if not d:
            raise EOFError()
        self.log.write(d); self.log.flush()
        self.buf += d
    def until(self, sep):
        while sep not in self.buf:
            self.more()
        i = self.buf.index(sep) + len(sep)
        r, self.buf = self.buf[:i], self.buf[i:]
        return r
    def take(self, n):
        while len(self.buf) < n:
            self.more()
        r, self.buf = self.buf[:n], self.buf[n:]
        return r
    def send(self, data):
        if mode == "onebyte":
            for i in range(len(data)):
                self.c.sendall(data[i:i + 1]); time.sleep(0.002)
        else:
            self.c.sendall(data)
    def chunks(self):
        sizes = []
        while True:
            line = self.until(b"\r\n")
            size = int(line.split(b";")[0], 16)
            if size == 0:
                self.until(b"\r\n")
                return sizes, b"ieof" in line
            self.take(size)
            self.take(2)
            sizes.append(size)

def serve(conn):
    while True:
        head = conn.until(b"\r\n\r\n")
        if mode == "silent":
            continue
        if head.startswith(b"OPTIONS"):
            if mode == "bighead":
                conn.send(b"ICAP/1.0 200 OK\r\nX-Pad: " + b"p" * 1500 + b"\r\n\r\n")
                continue
            pv = {"record": b"Preview: 4096\r\n", "onebyte": b"Preview: 1024\r\n"}.get(mode, b"")
            conn.send(b"ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nISTag: \"KOLM-T\"\r\n" + pv +
                      b"Options-TTL: 60\r\nEncapsulated: null-body=0\r\n\r\n")
            continue
        enc = [l for l in head.split(b"\r\n") if l.startswith(b"Encapsulated:")][0]
        conn.take(int(enc.split(b"res-body=")[1]))
        preview, ieof = conn.chunks()
        rest = []
        if not ieof:
            conn.send(b"ICAP/1.0 100 Continue\r\n\r\n")
            rest, _ = conn.chunks()
        with open("%s/chunks%d.txt" % (out, conn.n), "w") as f:
            f.write(",".join(map(str, preview)) + "|" + ",".join(map(str, rest)))
        conn.send(b"ICAP/1.0 204 Unmodified\r\nServer: kolm-test\r\nISTag: \"KOLM-T\"\r\n\r\n")

n = 0
while True:
    c, _ = srv.accept()
    try:
        serve(Conn(c, n))
    except (EOFError, ConnectionError):
        pass
    c.close()
    n += 1
)PY";

// Runs the python script in its own temporary directory and gives access to what it recorded. The
// constructor returns after the script has printed its port, which it does once it is listening,
// so a client can connect at once.
class ScriptedResponder {
 public:
  explicit ScriptedResponder(const std::string& mode) {
    // The temporary stream is closed at the end of the statement, so the script is fully on disk
    // before python opens it.
    std::ofstream(dir_.File("responder.py")) << kResponder;
    EXPECT_TRUE(
        proc_.Start({"/usr/bin/env", "python3", dir_.File("responder.py"), mode, dir_.path()},
                    dir_.File("responder.log"), true));
    const std::string line = proc_.ReadLine();
    // The script binds port 0 and prints the port the system chose. If it dies early, the line is
    // no number, atoi gives 0, and the failure shows the script's log.
    port_ = static_cast<uint16_t>(atoi(line.c_str()));
    EXPECT_NE(port_, 0) << kolm_test::ICAPFixture::ReadFile(dir_.File("responder.log"));
  }
  ICAPServerConfig Config() const {
    ICAPServerConfig c;
    c.port = port_;
    return c;
  }
  // Connections count from 0 in the order they were accepted; one Scan uses one. The script
  // flushes received bytes before it answers them, so after the final answer the file holds the
  // whole request.
  std::string Conn(int n) const { return ICAPFixture::ReadFile(dir_.File(Name("conn", n, "bin"))); }
  // Sizes as "preview|rest", such as "1024|1024,952". The file is written before the 204 goes out,
  // and only for a RESPMOD; the tests expect an empty string where there was none.
  std::string Chunks(int n) const {
    return ICAPFixture::ReadFile(dir_.File(Name("chunks", n, "txt")));
  }

 private:
  // Must give the names the script uses: Name("conn", 0, "bin") is "conn0.bin".
  static std::string Name(const char* what, int n, const char* ext) {
    return what + std::to_string(n) + "." + ext;
  }
  // Declared before proc_ and thus destroyed after it, so the directory outlasts the process
  // object that works in it.
  TempDir dir_;
  ChildProcess proc_;
  uint16_t port_ = 0;
};

class ICAPScriptedTest : public FiberRuntimeTest {};

// The request bytes: the 10-byte preview of the design, and a name that
// holds CR/LF and is longer than a 255-byte head sent whole and encoded.
TEST_F(ICAPScriptedTest, RequestsAreSentByteForByte) {
  ScriptedResponder responder("record");
  const std::string longName(300, 'n');
  struct Case {
    std::string name;
    std::string encoded;
  };
  // CR and LF must be encoded, or the name would start a header of its own. '%' becomes %25 so
  // that decoding is unambiguous, and bytes outside ASCII are encoded one by one. ':' and '-' stay
  // as they are.
  const Case cases[] = {
      {"a\r\nX-Injected: 1", "a%0D%0AX-Injected:%201"},
      {"50% \x7f\xc3\xa9", "50%25%20%7F%C3%A9"},
      {longName, longName},
  };
  int conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded.substr(0, 40));
    ScanResult r;
    RunOnMain([&] {
      ICAPClient client(responder.Config());
      r = Scan(&client, "0123456789", c.name);
    });
    ASSERT_EQ(r.status, TSK_OK);
    EXPECT_EQ(r.options.preview, 4096);
    EXPECT_EQ(r.codes, std::vector<int>{204});
    // All cases share one responder, so each takes the next connection number.
    const std::string sent = responder.Conn(conn++);
    const std::string port = std::to_string(responder.Config().port);
    const std::string options = "OPTIONS icap://127.0.0.1:" + port +
                                "/avscan ICAP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: "
                                "KOLM-ICAP-CLIENT\r\n\r\n";
    // Fatal, because the RESPMOD request is cut out right behind this text on the same connection.
    ASSERT_EQ(sent.substr(0, options.size()), options);
    const std::string respmod = sent.substr(options.size());
    // The Preview header carries 10, the length really sent, and not the 4096 announced. The text
    // ends just before the offset of the body, which is read below.
    const std::string head = "RESPMOD icap://127.0.0.1:" + port +
                             "/avscan ICAP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: "
                             "KOLM-ICAP-CLIENT\r\nAllow: 204\r\nPreview: 10\r\nX-Scan-File-Name: " +
                             c.encoded + "\r\nEncapsulated: res-hdr=0, res-body=";
    ASSERT_EQ(respmod.substr(0, head.size()), head);
    // The encapsulated head is as long as announced, and the body follows it.
    const size_t icapEnd = respmod.find("\r\n\r\n") + 4;
    // stoul stops at the CR after the digits. As res-hdr is 0, the offset of the body is also the
    // length of the encapsulated HTTP head.
    const size_t httpLen = std::stoul(respmod.substr(head.size()));
    const std::string http = respmod.substr(icapEnd, httpLen);
    EXPECT_EQ(http.substr(0, 23), "HTTP/1.1 200 OK\r\nDate: ");
    EXPECT_NE(http.find("\r\nLast-Modified: 2027-01-01 00:00:00\r\nContent-Length: 10\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(http.substr(http.size() - 4), "\r\n\r\n");
    // Chunk sizes are hexadecimal, so 10 bytes are announced as "a". "ieof" tells the server that
    // the preview was the whole file, and nothing may follow it.
    EXPECT_EQ(respmod.substr(icapEnd + httpLen), "a\r\n0123456789\r\n0; ieof\r\n\r\n");
  }
}

// Answers a real server does not give.
TEST_F(ICAPScriptedTest, AwkwardAnswers) {
  struct Case {
    const char* mode;
    // Passed to the client as its second argument. It is small for "silent", the one case that has
    // to use up its waits.
    uint32_t waits;
    size_t fileSize;
    TSK_ReturnStatus status;
    std::vector<int> codes;
    const char* chunks;  // sizes the responder saw: preview | rest
    const char* line;    // logged once
    const char* absent;  // never logged
  };
  // The sizes add up to the file: 150000 is 65536 + 65536 + 18928. A file of exactly 65536 bytes
  // is one piece with no empty one after it. Where OPTIONS fails, no RESPMOD is sent, so codes and
  // chunks are empty.
  const Case cases[] = {
      // Each head parsed once, when its end has arrived.
      {"onebyte",
       30,
       3000,
       TSK_OK,
       {100, 204},
       "1024|1024,952",
       "RESPMOD parsed. RESPONSE code: 204",
       "Timed out"},
      // Fails at once, not after the waits.
      {"bighead",
       30,
       10,
       TSK_FAILURE,
       {},
       "",
       "ICAPCLI: Response head longer than 1024 bytes.",
       "Timed out"},
      // No preview: an empty preview, then the file in 64 KiB pieces.
      {"nopreview",
       30,
       150000,
       TSK_OK,
       {100, 204},
       "|65536,65536,18928",
       "RESPMOD parsed. RESPONSE code: 204",
       "Timed out"},
      {"nopreview",
       30,
       65536,
       TSK_OK,
       {100, 204},
       "|65536",
       "RESPMOD parsed. RESPONSE code: 204",
       "Timed out"},
      {"silent", 2, 10, TSK_FAILURE, {}, "", "ICAPCLI: Options Request Timed out.", "parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.fileSize));
    // A new responder for each case makes its connection number 0, and a new capture lets each
    // case expect its line exactly once.
    ScriptedResponder responder(c.mode);
    LogCapture log;
    ScanResult r;
    RunOnMain([&] {
      ICAPClient client(responder.Config(), c.waits);
      r = Scan(&client, Pattern(c.fileSize), "f");
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.codes, c.codes);
    EXPECT_EQ(responder.Chunks(0), c.chunks);
    EXPECT_EQ(CountLines(c.line), 1);
    EXPECT_EQ(CountLines(c.absent), 0);
    if (std::string(c.mode) == "onebyte") {
      // The exchange has three answers, but this line belongs to the OPTIONS answer; the RESPMOD
      // answers log "RESPMOD parsed" instead. The final 204 is counted above, the 100 in the next
      // check.
      EXPECT_EQ(CountLines("ICAPCLI: ReadData : Response is complete."), 1);
      EXPECT_EQ(CountLines("RESPMOD parsed. RESPONSE code: 100."), 1);
    }
  }
}

// ---- the parsers alone ----

TEST(ICAPParserTest, Heads) {
  struct Case {
    const char* head;
    TSK_ReturnStatus options;  // as an OPTIONS answer
    int preview;
    TSK_ReturnStatus respmod;  // as a RESPMOD answer
    int code;
    const char* infection;
  };
  // Each head goes through both parsers. The preview is limited to 0 to 1048575, and text that is
  // no number gives 0. OPTIONS accepts only the 200 here, while RESPMOD accepts any head with a
  // numeric code and leaves the judgement to the verdict. An infection header on a 100 is ignored,
  // as that answer is not final.
  const Case cases[] = {
      {"ICAP/1.0 200 OK\r\nPreview: 2048\r\nX-Infection-Found: Threat=x;\r\n\r\n", TSK_OK, 2048,
       TSK_OK, 200, " Threat=x;"},
      {"ICAP/1.0 200 OK\r\nPreview: 1048576\r\n\r\n", TSK_OK, 1048575, TSK_OK, 200, ""},
      {"ICAP/1.0 200 OK\r\nPreview: -5\r\n\r\n", TSK_OK, 0, TSK_OK, 200, ""},
      {"ICAP/1.0 200 OK\r\nPreview:x\r\n\r\n", TSK_OK, 0, TSK_OK, 200, ""},
      {"ICAP/1.0 100 Continue\r\nX-Infection-Found: y\r\n\r\n", TSK_FAILURE, 0, TSK_OK, 100, ""},
      {"ICAP/1.0 404 Service not found\r\n\r\n", TSK_FAILURE, 0, TSK_OK, 404, ""},
      {"ICAP/1.0\r\n\r\n", TSK_FAILURE, 0, TSK_FAILURE, 0, ""},
      {"ICAP/1.0 abc\r\n\r\n", TSK_FAILURE, 0, TSK_FAILURE, 0, ""},
      {"\r\n\r\n", TSK_FAILURE, 0, TSK_FAILURE, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    ICAPOptionsResponse o;
    EXPECT_EQ(ICAPParseOptionsHead(c.head, strlen(c.head), &o), c.options);
    EXPECT_EQ(o.preview, c.preview);
    ICAPRespModResponse r;
    EXPECT_EQ(ICAPParseRespModHead(c.head, strlen(c.head), &r), c.respmod);
    EXPECT_EQ(r.statusCode, c.code);
    EXPECT_EQ(r.xInfectionFound, c.infection);
  }
}

TEST(ICAPParserTest, Verdicts) {
  struct Case {
    int code;
    const char* infection;
    TSK_ReturnStatus status;
    bool infected;
  };
  // An infection header decides first, even with a 500. Without one, 200 and 204 mean not infected
  // and the other codes give no verdict. A value of blanks only counts as no header.
  const Case cases[] = {
      {204, "", TSK_OK, false},          {200, "", TSK_OK, false},
      {200, " Threat=x;", TSK_OK, true}, {500, " Threat=x;", TSK_OK, true},
      {200, "  ", TSK_OK, false},        {500, "", TSK_FAILURE, false},
      {404, "", TSK_FAILURE, false},     {100, "", TSK_FAILURE, false},
      {0, "", TSK_FAILURE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ICAPRespModResponse r;
    r.statusCode = c.code;
    r.xInfectionFound = c.infection;
    bool infected = false;
    EXPECT_EQ(ICAPRespModVerdict(r, &infected), c.status);
    EXPECT_EQ(infected, c.infected);
  }
}

TEST(ICAPSettingsTest, ConfigFromSettings) {
  struct Case {
    const char* text;
    TSK_ReturnStatus status;
    const char* host;
    uint16_t port;
    const char* service;
  };
  // A missing setting takes its default, but one that is present and empty is refused. Ports run
  // from 1 to 65535 with no trailing text. A blank in the service name would split the request
  // line, in which the name is part of the URI.
  const Case cases[] = {
      {"", TSK_OK, "127.0.0.1", 1344, "avscan"},
      {"icapServerAddress=10.1.2.3\nicapServerPort=11344\nicapServiceName=srv_clamav\n", TSK_OK,
       "10.1.2.3", 11344, "srv_clamav"},
      {"icapServerPort=0\n", TSK_BAD_PARAM, "", 0, ""},
      {"icapServerPort=65536\n", TSK_BAD_PARAM, "", 0, ""},
      {"icapServerPort=13x\n", TSK_BAD_PARAM, "", 0, ""},
      {"icapServiceName=a b\n", TSK_BAD_PARAM, "", 0, ""},
      {"icapServerAddress=\n", TSK_BAD_PARAM, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KOLMSettings settings;
    // Loading succeeds for the bad values too: it checks the form of the lines, and the range is
    // checked when the config is built.
    ASSERT_EQ(settings.LoadText(c.text, "test"), TSK_OK);
    ICAPServerConfig config;
    ASSERT_EQ(ICAPServerConfig_FromSettings(settings, &config), c.status);
    if (c.status == TSK_OK) {
      EXPECT_EQ(config.host, c.host);
      EXPECT_EQ(config.port, c.port);
      EXPECT_EQ(config.service, c.service);
    }
  }
}

TEST(ICAPSettingsTest, ConnectionsFromSettings) {
  struct Case {
    const char* text;
    TSK_ReturnStatus status;
    uint32_t connections;
  };
  // Both ends of the range are covered: 1 and 64 are taken, 0 and 65 refused.
  const Case cases[] = {
      {"", TSK_OK, kICAPDefaultConnections},      {"icapConnections=1\n", TSK_OK, 1},
      {"icapConnections=64\n", TSK_OK, 64},       {"icapConnections=0\n", TSK_BAD_PARAM, 0},
      {"icapConnections=65\n", TSK_BAD_PARAM, 0}, {"icapConnections=-2\n", TSK_BAD_PARAM, 0},
      {"icapConnections=4x\n", TSK_BAD_PARAM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KOLMSettings settings;
    ASSERT_EQ(settings.LoadText(c.text, "test"), TSK_OK);
    uint32_t n = 0;
    ASSERT_EQ(ICAPConnections_FromSettings(settings, &n), c.status);
    if (c.status == TSK_OK) {
      EXPECT_EQ(n, c.connections);
    }
  }
}

// kolm.settings of the work directory: loaded when it is there; a malformed
// one fails the start of kolmtool with its line and changes nothing.
TEST(ICAPSettingsTest, WorkDirectoryFile) {
  struct Case {
    const char* text;  // nullptr: no file
    TSK_ReturnStatus status;
    int toolExit;
    const char* port;  // the setting afterwards
  };
  // The last file has a good port in its first line, yet the port stays "7": nothing is applied
  // unless the whole file parses. The second file shows that comment lines and blanks around '='
  // are accepted.
  const Case cases[] = {
      {nullptr, TSK_OK, 0, "7"},
      {"# the ICAP server\nicapServerPort = 11344\n", TSK_OK, 0, "11344"},
      {"icapServerPort=11344\nbadline\n", TSK_BAD_PARAM, 1, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "none" : c.text);
    TempDir dir;
    if (c.text != nullptr) {
      std::ofstream(dir.File(kKOLMSettingsFileName)) << c.text;
    }
    // The settings are one object for the whole process. The "7" set here shows whether the load
    // changed anything, and the Clear after the checks keeps it from later tests.
    KOLMSettings_Get()->Clear();
    KOLMSettings_Get()->Set(kICAPServerPortSetting, "7");
    EXPECT_EQ(KOLMSettings_LoadWorkDir(dir.path()), c.status);
    EXPECT_EQ(KOLMSettings_Get()->GetString(kICAPServerPortSetting, ""), c.port);
    KOLMSettings_Get()->Clear();

    std::string out;
    // The tool is a process of its own and loads the file from the directory given with -d, so it
    // does not see the settings changed above.
    EXPECT_EQ(
        kolm_test::RunProgram(kolm_test::ToolPath(),
                              {"-d", dir.path(), "--log", dir.File("log"), "-c", "help"}, &out),
        c.toolExit)
        << out;
    if (c.toolExit != 0) {
      EXPECT_NE(out.find("SETTINGS: " + dir.File(kKOLMSettingsFileName) + ":2: expected key=value"),
                std::string::npos)
          << out;
    }
  }
}

}  // namespace
