/*
 * Turns run options into a conversion and cleans up after it. Open chooses between an IMAP account
 * and a folder by the form of the output, and Convert hands the engine a job with whichever output
 * object exists. The engine writes its folders to workFolder_: the output folder itself, or for an
 * account a temporary folder that ownWorkFolder_ marks for removal. A folder run needs
 * MakeFolderOutput between Open and Convert. Convert releases the output objects, so a Run
 * converts once; what went wrong with an account is kept for reading afterwards.
 */
#include "run/run.h"

#include "container/outputs.h"
#include "imap/account.h"
#include "mailstore/pst_session.h"
#include "pst/errno_text.h"
#include "runlog/run_log.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace run {

namespace fs = std::filesystem;

namespace {

// The secret of the account: a token file, a password file, the environment, or the prompt.
// Never taken from the options themselves, which a command line shows to other users.
std::expected<imap::Credentials, std::string> AccountCredentials(const engine::AccountOptions& a,
                                                                 const SecretPrompt& prompt) {
    imap::Credentials credentials;
    // The token file wins when both files are given. A named file that cannot be read ends the
    // search with its error; the environment and the prompt are not tried instead.
    if (a.oauthTokenFile || a.passwordFile) {
        if (a.oauthTokenFile) {
            credentials.kind = imap::Credentials::Kind::OAuthToken;
        }
        auto secret = imap::ReadSecretFile(a.oauthTokenFile ? *a.oauthTokenFile : *a.passwordFile);
        if (!secret) {
            return std::unexpected(secret.error());
        }
        credentials.secret = std::move(*secret);
        return credentials;
    }
    // A variable that is set but empty counts as not set, and the prompt comes next.
    if (const char* env = std::getenv("TARNWICK_IMAP_PASSWORD"); env != nullptr && env[0] != '\0') {
        credentials.secret = env;
        return credentials;
    }
    if (!prompt) {
        return std::unexpected(std::string(
            "no password for the account: give --password-file, --oauth-token-file or TARNWICK_IMAP_PASSWORD"));
    }
    auto secret = prompt();
    if (!secret) {
        return std::unexpected(secret.error());
    }
    credentials.secret = std::move(*secret);
    return credentials;
}

} // namespace

engine::SessionFactory SessionFor(const engine::RunOptions& o, engine::SessionFactory given) {
    if (given) {
        return given;
    }
    // With none of the three options set, the plain factory serves and the session keeps its own
    // defaults.
    if (!o.threads && !o.codePage && !o.recover) {
        return mailstore::CreatePstSession;
    }
    // The values are captured by copy because the factory may be called after `o` is gone. The
    // worker count is overwritten only when one was given.
    return [threads = o.threads, codePage = o.codePage, recover = o.recover] {
        mailstore::PstSessionOptions options;
        if (threads) {
            options.workers = *threads;
        }
        options.codePage = codePage;
        options.recover = recover;
        return mailstore::CreatePstSessionWith(std::move(options));
    };
}

Run::Run(engine::RunOptions options, std::atomic<int>& running)
    : options_(std::move(options)), running_(running) {}

Run::~Run() {
    // The outputs go before the folder they may still be using. The error_code form of remove_all
    // reports failure without throwing, which a destructor must not do.
    account_.reset();
    folderOutput_.reset();
    if (ownWorkFolder_) {
        std::error_code ec;
        fs::remove_all(workFolder_, ec);
    }
}

std::expected<std::unique_ptr<Run>, std::string> Run::Open(engine::RunOptions options, std::atomic<int>& running,
                                                           const SecretPrompt& prompt) {
    // The constructor is private, so make_unique cannot reach it. `options` has been moved from
    // here, so the rest reads the run's own copy through `o`.
    std::unique_ptr<Run> run(new Run(std::move(options), running));
    const engine::RunOptions& o = run->options_;
    if (!imap::IsAccountUrl(o.output)) {
        // Fixed against the current directory now, so a later change of directory does not move
        // the output. From /home/u, "a/../mails" becomes /home/u/mails.
        run->output_ = fs::absolute(o.output).lexically_normal().string();
        run->workFolder_ = run->output_;
        return run;
    }
    // Refused before any secret is asked for or any folder made.
    if (o.format != engine::OutputFormat::Eml) {
        return std::unexpected(
            std::string("--format does not apply to an IMAP account: its messages are always the .eml bytes"));
    }
    auto parsed = imap::ParseAccountUrl(o.output);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    auto credentials = AccountCredentials(o.account, prompt);
    if (!credentials) {
        return std::unexpected(credentials.error());
    }
    imap::WriterOptions writer;
    writer.connect.account = std::move(*parsed);
    writer.connect.credentials = std::move(*credentials);
    writer.connect.caFile = o.account.caFile.value_or("");
    writer.connect.allowPlaintextLoopback = o.account.allowPlaintextLoopback;
    writer.skipDuplicates = o.skipDuplicates;
    // Without a count in the options, the writer's own default stays.
    writer.connections = o.account.connections.value_or(writer.connections);
    // A broken connection is noticed as an error, not as a signal that ends the program.
    ::signal(SIGPIPE, SIG_IGN);
    // A relative or empty TMPDIR is passed over for /tmp. mkdtemp replaces the six X's in
    // `pattern` in place and creates the folder for this user only, so afterwards the string is
    // the real path.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tarnwick-imap-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected("cannot make a working folder in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                               pst::errnoText(errno));
    }
    run->workFolder_ = pattern;
    // Set before the login, so that when Make fails the destructor of `run` removes the folder.
    run->ownWorkFolder_ = true;
    auto made = imap::ImapOutput::Make(std::move(writer), running);
    if (!made) {
        return std::unexpected(made.error().text); // the working folder goes with the run
    }
    run->account_ = std::move(*made);
    run->output_ = run->account_->Url();
    return run;
}

std::expected<void, std::string> Run::MakeFolderOutput() {
    if (account_) {
        return {};
    }
    auto made = container::MakeRunOutput(output_, {.format = options_.format, .skipDuplicates = options_.skipDuplicates});
    if (!made) {
        return std::unexpected(made.error());
    }
    folderOutput_ = std::move(*made);
    return {};
}

engine::RunSummary Run::Convert(const Context& context) {
    // The job points into this object: `unit` into options_, `output` at the account or the folder
    // output, so these must stay until the engine returns. For a folder run `output` is null
    // unless MakeFolderOutput has succeeded. Resuming is switched off for an account, whatever the
    // options say.
    engine::ConvertJob job{.files = options_.files,
                           .m_strDesPath = workFolder_,
                           .dateRanges = context.dateRanges,
                           .log = context.log,
                           .running = running_,
                           .createSession = SessionFor(options_, context.createSession),
                           .now = context.now,
                           .unit = options_.unit ? &*options_.unit : nullptr,
                           .output = account_ ? account_.get() : folderOutput_.get(),
                           // An account keeps its own journal of what it holds.
                           .keepRecord = !account_,
                           .resume = options_.resume && !account_};
    engine::RunSummary summary;
    engine::ConvertThreadProc(context.page, job, &summary);
    summary.output = output_;
    folderOutput_.reset(); // its working folder goes, its index is made durable
    if (account_) {
        // The summary names the account where a file output names a folder.
        for (engine::FileSummary& file : summary.files) {
            file.outputDirectory = output_;
        }
        // Taken over before the reset below, since the account object is gone after it.
        problems_ = account_->Problems();
        accountEnd_ = account_->Fatal();
        if (accountEnd_) {
            context.log.AppendLine(accountEnd_->text);
        }
        account_.reset(); // logs out
    }
    if (ownWorkFolder_) {
        // The engine's folders of an upload are of no use once it has ended.
        std::error_code ec;
        fs::remove_all(workFolder_, ec);
        // Cleared so that the destructor does not remove the same path a second time.
        ownWorkFolder_ = false;
    }
    return summary;
}

} // namespace run
