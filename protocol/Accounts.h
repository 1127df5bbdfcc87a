// Accounts: the accounts file, password checks, PAM logins through the root helper and
// accounts made by mail.
//
// The accounts file holds one account per line, "userID:hash:address\n" (address empty for
// accounts made by the account tools). Every ":" and line end inside a field is written as
// "_", so a field never holds the separator. A line with fewer than two non-empty fields is
// skipped; the first line whose user ID equals the requested one exactly is the account.
//
// Hashes: new and changed passwords are stored as the system's preferred crypt(3) hash (the
// full setting and hash, "$y$..." with yescrypt). Files written by earlier versions hold the
// 11-character DES hash made with the salt "Qv" and the salt left out; such entries are still
// accepted and are replaced by a new hash at the account's next successful login. Passwords
// are compared by recomputing with the stored setting, in constant time.
//
// Passwords: every operation takes the clear password, never logs it, wipes the copies it
// makes as soon as they are used, and never writes it to a file. Log lines name the user only.
// Callers own the caller's copy and should wipe it themselves after the call.
//
// Files: every change rewrites the whole file through a temporary file in the same directory
// (written, flushed to disk, mode 0600, owner of the old file kept, then renamed over it), so
// the file is never left half-written. A missing file is an error for every operation except
// add, which creates it.
//
// Locking: one mutex per object guards the file; every read and every rewrite holds it for its
// whole duration, so reads and rewrites never overlap. Password checks hash outside it: check
// reads the account under the lock, verifies without it (so logins run side by side on all
// cores), and takes it again for the DES-to-new-hash rewrite, which replaces the entry only
// when it still holds the hash that was checked. authenticatePAM touches no file and does not
// take it either. All operations may be called from any thread. The account tools run in their
// own process with their own object; a change made there while the service rewrites the file
// can be lost.
//
// Logins: the object also keeps the record of failed logins (LoginDelays) of every command
// session that uses it, so the service's one object holds them for all connections.
//
// Errors are Exception with the texts below; the command session answers them with "ERR ".
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Mutex.h"
#include "base/String.h"
#include "protocol/LoginDelays.h"

class Config;

class Accounts {
  public:
    struct Account {
        std::string id;
        std::string hash;
        std::string address;
    };

    // The service's object: it reads the path from config.accountsFile at every operation, so
    // a configuration reload needs no new object. config must outlive it.
    explicit Accounts(const Config& config);

    // Checks a clear password against a stored hash (verifyPassword unless a test gives its own).
    using Verifier = std::function<bool(std::string_view password, std::string_view stored)>;

    // An object for the file at path (the account tools, tests); config (which must outlive
    // it) gives the rest: the PAM helper, pamSystemAccounts and the log directory.
    Accounts(std::string path, const Config& config, Verifier verifier = &Accounts::verifyPassword);
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    // The account of id, if any. Throws "Cannot open <path>." when the file cannot be read.
    std::optional<Account> getByID(std::string_view id);

    // Adds id with a new hash of password. Throws "ID already in use." (file unchanged),
    // "Cannot open <path>." or "Cannot write to the accounts file.".
    void add(std::string_view id, std::string_view password, std::string_view address);

    // Accepts the password of id or throws "Unknown user." / "Invalid password." (also
    // "Cannot open <path>." when the file cannot be read). A DES entry that
    // matches is rewritten with a new hash; a failure of that rewrite is logged and does not
    // fail the check.
    void check(std::string_view id, std::string_view password);

    // Stores a new hash of password for id, keeping its address. An id without an account
    // changes nothing. Throws "Cannot open <path>." / "Cannot write <path>".
    void changePassword(std::string_view id, std::string_view password);

    // Removes every line of id. Throws "Cannot open <path>" / "Cannot write <path>".
    void remove(std::string_view id);

    // The login of a command session with a clear password: through PAM (authenticatePAM)
    // when usePAM, else check(). Returns the text the session keeps as its password hash
    // (the account's stored hash, or a fresh hash of the password after a PAM login). With
    // PAM, a system account (pamMayAsk, with UID_MIN of /etc/login.defs and the Config key
    // pamSystemAccounts) is refused with "Could not authenticate with PAM" without asking.
    String login(std::string_view id, std::string_view password, bool usePAM);

    // The failed logins of every connection that uses this object, and when the answers to
    // logins may go out.
    LoginDelays& loginDelays() { return loginDelays_; }

    // The command newAccount: refuses with "Ask the admin for an account!" when
    // managedAccounts is true, "reserved user name", "invalid user name" or
    // "invalid mail address"; adds the account with 8 random capital letters as password
    // and mails them to address; when the mail fails the account is removed again and
    // "Sending an eMail to <address> failed." is thrown. On success the command replies
    // "OK added".
    void newAccount(std::string_view id, std::string_view address, bool managedAccounts);

    // PAM through the root helper (config key rootGatePath) with "-pam": the user ID and the
    // password go to its standard input; success needs exit status 0 and an output line
    // containing "authenticated" (each line awaited at most 30 seconds and logged at level 3).
    // Throws "Could not authenticate with PAM".
    static void authenticatePAM(std::string_view id, std::string_view password,
                                const Config& config);

    // Whether PAM may be asked about id, whose user id is uid: not for root, nor for an
    // account below uidMin (a system account), unless named lists id (names separated by
    // spaces or commas).
    static bool pamMayAsk(std::string_view id, uid_t uid, uid_t uidMin, std::string_view named);
    // UID_MIN of a login.defs file: 1000 when the file or the item is missing or not a number.
    static uid_t uidMinOf(const std::string& loginDefs);

    // The system's preferred crypt(3) hash of password with a fresh random salt.
    static std::string hashPassword(std::string_view password);
    // True when password matches stored (a full crypt(3) string, or an 11-character DES
    // hash with the salt "Qv" left out).
    static bool verifyPassword(std::string_view password, std::string_view stored);
    // True for the 11-character DES form of earlier files.
    static bool isLegacyHash(std::string_view stored);

    // Name checks of newAccount; each returns the error text, or null when the value is fine.
    static const char* userIdProblem(std::string_view id);
    static const char* mailAddressProblem(std::string_view address);

    // The mail program: "mail" in the first absolute directory of PATH that has it, else
    // "/usr/bin/mail".
    static std::string mailProgram();

  private:
    std::string path() const;
    // pamMayAsk for the system's account id (true when the system has no account id).
    bool pamMayAskFor(std::string_view id) const;
    // check(); returns the hash stored for id afterwards.
    std::string verify(std::string_view id, std::string_view password);
    // The following run with lock_ held.
    std::optional<Account> findLocked(const std::string& path, std::string_view id)
        VZ_REQUIRES(lock_);
    void replaceLocked(const std::string& path, std::string_view id, const std::string* line)
        VZ_REQUIRES(lock_);

    const Config& config_;
    bool followsConfig_;  // the service's object: the path is config_.accountsFile
    std::string path_;
    Verifier verifier_ = &Accounts::verifyPassword;
    Mutex lock_;
    LoginDelays loginDelays_;
};
