// Mail leaves the server through the operator's sendmail-compatible command
// (--mail-cmd): Debian's msmtp hands it over SMTP to a receiver of our own on
// loopback, and the code a worker confirms its address with is read from the
// mail that receiver took. A command that fails has its exit status in the
// server's log; a server with no command answers that it sends no mail.
// The message with the code is wiped once handed over: it stays nowhere in
// the server's memory.
#include "mail_sink_support.h"
#include "net_test_helpers.h"
#include "worker_node_support.h"

using namespace qvtest;
using namespace qvtest::node;

namespace {

constexpr const char *kAddress = "amy@example.org";

int email_set(Node &n, const char *address) {
    EXPECT_EQ(quorvane_worker_email_set(n.w.get(), address, "correct horse"), 0);
    uint8_t code = 255;
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_take_email_ack(n.w.get(), &code) == 1; }, kWaitMs));
    return code;
}

TEST(ServerMail, TheCodeArrivesBySmtpAndConfirmsTheAddress) {
    MailSink sink;
    ASSERT_TRUE(sink.start());
    ServerProc srv;
    srv.args = {"--mail-cmd", sink.command(), "--mail-from", "Quorvane <server@quorvane.test>"};
    ASSERT_TRUE(srv.start());
    Node amy(srv, "amy");
    ASSERT_TRUE(amy.up());
    ASSERT_EQ(email_set(amy, kAddress), 0);
    const std::string code = sink.last_code(kAddress);
    ASSERT_EQ(code.size(), 6u) << sink.messages().size() << " messages";
    const std::string mail = sink.messages().back();
    EXPECT_NE(mail.find("X-Envelope-To: amy@example.org\r\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("From: Quorvane <server@quorvane.test>\r\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: Your address confirmation code\r\n"), std::string::npos) << mail;
    EXPECT_EQ(quorvane_worker_email_verify(amy.w.get(), code.c_str()), 0);
    uint8_t ack = 255;
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_take_email_ack(amy.w.get(), &ack) == 1; }, kWaitMs));
    EXPECT_EQ(ack, 0);
    quorvane_email_info e{};
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_email_info(amy.w.get(), &e) == 1 && std::string(e.address) == kAddress; },
                           kWaitMs));
}

TEST(ServerMail, AFailingCommandIsLoggedAndNoCommandSendsNone) {
    ServerProc srv;
    write_file(srv.dir.file("refuse.sh"), "cat >/dev/null\nexit 3\n");
    srv.args = {"--mail-cmd", "/bin/sh " + srv.dir.file("refuse.sh")};
    ASSERT_TRUE(srv.start());
    Node amy(srv, "amy");
    ASSERT_TRUE(amy.up());
    EXPECT_EQ(email_set(amy, kAddress), 0) << "handed to the command";
    EXPECT_TRUE(wait_until([&] { return read_file(srv.dir.file("server.log")).find("mail: the mail command exited with status 3") !=
                                        std::string::npos; },
                           kWaitMs))
        << read_file(srv.dir.file("server.log"));
    EXPECT_EQ(read_file(srv.dir.file("server.log")).find(kAddress), std::string::npos) << "the log names no address";

    ASSERT_EQ(srv.stop() & 0x7f, 0);
    srv.args = {"--mail-cmd", ""};
    ASSERT_TRUE(srv.start(true));
    Node bob(srv, "bob");
    ASSERT_TRUE(bob.up());
    EXPECT_EQ(email_set(bob, "bob@example.org"), 1) << "this server sends no e-mail";
}

// The code is as good as the address (and, mailed for a reset, the
// account): once the command has the message, the server keeps no copy of it
// for whoever later reads its memory, a core file or its swap.
TEST(ServerMail, TheMailedCodeIsWipedOnceHandedOver) {
    ServerProc srv;
    const std::string taken = srv.dir.file("taken.txt");
    write_file(srv.dir.file("take.sh"), "cat >>" + taken + "\n");
    srv.args = {"--mail-cmd", "/bin/sh " + srv.dir.file("take.sh")};
    ASSERT_TRUE(srv.start());
    Node amy(srv, "amy");
    ASSERT_TRUE(amy.up());
    ASSERT_EQ(email_set(amy, kAddress), 0);
    ASSERT_TRUE(wait_until([&] { return read_file(srv.dir.file("server.log")).find("mail: handed over") != std::string::npos; }, kWaitMs));
    const std::string mail = read_file(taken);
    const size_t at = mail.find("Your code: ");
    ASSERT_NE(at, std::string::npos) << mail;
    const std::string line = mail.substr(at, 17);
    ASSERT_EQ(line.find_first_not_of("0123456789", 11), std::string::npos) << line;
    const int held = qvnettest::proc_memory_holds(srv.proc->pid, line);
    if (held < 0) GTEST_SKIP() << "the server's memory cannot be read here";
    EXPECT_EQ(held, 0) << "\"" << line << "\" is still in the server's memory";
}

}  // namespace
