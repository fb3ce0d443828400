// config: the settings of the setup dialog, read and changed through the same
// settings record and under the same rule as the dialog.
#include "clicommand.h"
#include "foundation/kivosettings.h"
#include "platform/codepage.h"
#include "platform/configfile.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kivo::cli {

namespace {

// What the dialog lets the user change, and when.
enum TSettingRule {
    srAlways,        // the options
    srSyncSetUp,     // only while no audit is registered
    srStandaloneSetUp // also only with the standalone method
};

// One row of the settings table, which get, set and the help all work from. A row is one of three
// kinds: named choices (Choices filled), a switch (Switch true, Choices empty) or free text (both
// unset). Shown and Parsed pick their conversion by these two fields, so a new row must fit one
// kind.
struct TSetting {
    QString Name;
    QStringList Choices; // named values, stored as their index; empty: text or a switch
    bool Switch;
    // Checked in Set only; reading a setting is possible whatever its rule.
    TSettingRule Rule;
    QString Help;
    std::function<QString(const TKivoSettings &)> Get; // text, the choice's index or "1"/"0"
    // Gets the stored form that Parsed returns, never the raw argument, and changes the record in
    // memory only; SaveHost writes it.
    std::function<void(TKivoSettings &, const QString &)> Set;
};

// The setters of the switches reverse this by comparing with "1", so both sides must keep to these
// two strings.
QString Flag(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }

// The order of the rows is the order of the get table, the help and the list in the error message.
// As a local static the table is built on the first call, so it is ready even if AddConfigCommand
// runs during static initialization.
const std::vector<TSetting> &Settings()
{
    static const std::vector<TSetting> settings = {
        {"host", {}, false, srSyncSetUp, "the appliance's address ([Sync] Host)",
         [](const TKivoSettings &s) { return s.HostName; }, [](TKivoSettings &s, const QString &v) { s.HostName = v; }},
        {"method", {"appliance", "standalone"}, false, srSyncSetUp,
         "the sync method ([Sync] Method): the on-site appliance or the hosted server",
         [](const TKivoSettings &s) { return QString::number(int(s.FSyncMethod)); },
         [](TKivoSettings &s, const QString &v) {
             // The index is cast straight to the enumeration, here and for the other choice
             // settings. The order of Choices therefore has to follow the enumerators' values, and
             // a new choice has to go where its enumerator stands.
             s.FSyncMethod = TSyncMethod(v.toInt());
             // as in the dialog: the appliance takes the first file format
             if (s.FSyncMethod == smTalvenor)
                 s.FileFormat = mfTalvenor;
         }},
        {"email", {}, false, srSyncSetUp, "the e-mail address sent with each audit by the standalone method "
                                          "([Options] EmailAddress)",
         [](const TKivoSettings &s) { return s.EmailAddress; },
         [](TKivoSettings &s, const QString &v) { s.EmailAddress = v; }},
        {"file-format", {"talvenor", "iscrub-lite", "just-clean-your-hands"}, false, srStandaloneSetUp,
         "the output file format of the standalone method ([Options] FileFormat)",
         [](const TKivoSettings &s) { return QString::number(int(s.FileFormat)); },
         [](TKivoSettings &s, const QString &v) { s.FileFormat = TkivoOutputFileFormats(v.toInt()); }},
        {"moment-method", {"four", "five", "two"}, false, srStandaloneSetUp,
         "the moment method of new audits with the standalone method ([Audit Configuration] MomentMethod): "
         "Just Clean Your Hands, WHO, or before and after only",
         [](const TKivoSettings &s) { return QString::number(int(s.FMomentMethod)); },
         [](TKivoSettings &s, const QString &v) { s.FMomentMethod = TMomentMethod(v.toInt()); }},
        {"multiple-instance", {}, true, srAlways,
         "several auditors share the device and each syncs only their own audits ([Options] MultipleInstance)",
         [](const TKivoSettings &s) { return Flag(s.MulipleInstanceEnabled); },
         [](TKivoSettings &s, const QString &v) { s.MulipleInstanceEnabled = v == QLatin1String("1"); }},
        {"warn-pending-on-exit", {}, true, srAlways,
         "warn on exit while audits wait to be synced ([Options] WarnPendingAuditsOnExit)",
         [](const TKivoSettings &s) { return Flag(s.WarnPendingAuditsOnExit); },
         [](TKivoSettings &s, const QString &v) { s.WarnPendingAuditsOnExit = v == QLatin1String("1"); }},
        {"enforce-username-matching", {}, true, srAlways,
         "a new audit's observer is the auditor whose name is the computer user's, when there is one "
         "([Options] EnforceUsernameMatching)",
         [](const TKivoSettings &s) { return Flag(s.EnforceUsernameMatching); },
         [](TKivoSettings &s, const QString &v) { s.EnforceUsernameMatching = v == QLatin1String("1"); }},
    };
    return settings;
}

QStringList Names()
{
    QStringList names;
    for (const TSetting &setting : Settings())
        names << setting.Name;
    return names;
}

// The match is exact, including case. The reference points into the static table, so it stays
// valid while the program runs.
const TSetting &Find(const QString &name)
{
    for (const TSetting &setting : Settings())
        if (setting.Name == name)
            return setting;
    // There is no return after this: the function relies on BadInput not coming back.
    BadInput("no setting " + name + " (settings: " + Names().join(QLatin1String(", ")) + ")");
}

// The stored form ("1"/"0", a choice's index) as shown: the choice's name.
QString Shown(const TSetting &setting, const QString &stored)
{
    // For file-format a stored "1" is shown as iscrub-lite. An index beyond the list, such as "7",
    // is shown as the bare number, so get still prints something for a value that has no name.
    // Text and switches have no Choices and pass through unchanged.
    const int index = stored.toInt();
    if (setting.Choices.isEmpty() || index < 0 || index >= setting.Choices.size())
        return stored;
    return setting.Choices[index];
}

// A value as given on the command line in the stored form; bad input when the
// setting does not take it.
QString Parsed(const TSetting &setting, const QString &value)
{
    // The spellings are reduced to "1" or "0" because the setters know no others: an unconverted
    // "yes" would switch the setting off.
    if (setting.Switch) {
        if (value == QLatin1String("1") || value == QLatin1String("yes") || value == QLatin1String("true"))
            return QStringLiteral("1");
        if (value == QLatin1String("0") || value == QLatin1String("no") || value == QLatin1String("false"))
            return QStringLiteral("0");
        BadInput(setting.Name + ": expected 1 or 0, not " + value);
    }
    // A choice can be given by name or by index. For moment-method both "two" and "2" give "2",
    // while "3" is refused because the three choices end at index 2. "Two" is refused as well,
    // since names match by case.
    if (!setting.Choices.isEmpty()) {
        const qsizetype index = setting.Choices.indexOf(value);
        bool number = false;
        const int n = value.toInt(&number);
        // The name is tried before the number, so a choice whose name was itself a number would
        // win over the index.
        if (index >= 0)
            return QString::number(index);
        if (number && n >= 0 && n < setting.Choices.size())
            return QString::number(n);
        BadInput(setting.Name + ": expected " + setting.Choices.join(QLatin1String(", ")) + ", not " + value);
    }
    // an INI value is one line, loses surrounding blanks and is stored in Windows-1252
    if (value.contains('\r') || value.contains('\n') || value.contains(QChar(0)) || value != value.trimmed()
        || FromCp1252(ToCp1252(value)) != value)
        BadInput(setting.Name + ": the value cannot be stored as given (a line break, surrounding blanks or a "
                                "character outside Windows-1252)");
    // An empty value passes the storage check above, which is how email can be cleared with "".
    // Only host refuses it.
    if (setting.Name == QLatin1String("host") && value.isEmpty())
        BadInput(QStringLiteral("host: the address must not be empty"));
    return value;
}

// Positional[0] is the word get itself, so a setting name, when given, is at index 1. Both forms
// of output take the value through Shown, so choices appear by name.
int Get(const TArgs &args)
{
    TKivoSettings settings;
    settings.Read(ReadConfig());
    if (args.Positional.size() > 1) {
        const TSetting &setting = Find(args.Positional[1]);
        const QString value = Shown(setting, setting.Get(settings));
        // A switch becomes a JSON true or false, anything else a string, the same as in the full
        // listing below.
        if (args.Has("--json"))
            PrintRaw(QJsonDocument(QJsonObject{{setting.Name, setting.Switch ? QJsonValue(value == QLatin1String("1"))
                                                                             : QJsonValue(value)}})
                         .toJson(QJsonDocument::Indented));
        else
            Print(value);
        return ExitOk;
    }
    // Both outputs are filled in one pass. The table keeps the order of Settings(), while
    // QJsonObject sorts its keys, so the JSON comes out alphabetically.
    QJsonObject object;
    QList<QStringList> table{{"SETTING", "VALUE"}};
    for (const TSetting &setting : Settings()) {
        const QString value = Shown(setting, setting.Get(settings));
        object[setting.Name] = setting.Switch ? QJsonValue(value == QLatin1String("1")) : QJsonValue(value);
        table << QStringList{setting.Name, value};
    }
    if (args.Has("--json"))
        PrintRaw(QJsonDocument(object).toJson(QJsonDocument::Indented));
    else
        PrintTable(table);
    return ExitOk;
}

// Arguments are checked first, then the lock is taken, then the rules are checked against the
// configuration as it is under that lock, and only then is anything changed.
int Set(const TArgs &args)
{
    // The count includes the word set: set, NAME and VALUE make three.
    if (args.Positional.size() != 3)
        BadInput(QStringLiteral("config set needs NAME VALUE (see kivo-cli config --help)"));
    if (args.Has("--json"))
        BadInput(QStringLiteral("--json goes with config get"));
    const TSetting &setting = Find(args.Positional[1]);
    const QString value = Parsed(setting, args.Positional[2]);
    // the check and the save as one locked sequence, so no audit is registered in between
    TConfigLock lock;
    TKivoSettings settings;
    settings.Read(ReadConfig()); // a refusal writes nothing, not even LoadHost's Pages check
    // Covers srSyncSetUp and srStandaloneSetUp alike; the standalone settings have to pass the
    // next check too.
    if (setting.Rule != srAlways) {
        const auto registered = RegisteredAudits().size();
        if (registered > 0)
            Failed(QStringLiteral("%1: the sync set-up cannot change while audits are registered (%2 registered; "
                                  "they must be synced by the method they were made under: sync or delete them "
                                  "first)")
                       .arg(setting.Name)
                       .arg(registered));
    }
    // Looks at the method already stored, so method has to be set to standalone in an earlier call
    // before file-format or moment-method is accepted.
    if (setting.Rule == srStandaloneSetUp && settings.FSyncMethod != smStandalone)
        Failed(setting.Name + ": only the standalone method has this setting (kivo-cli config set method standalone)");
    settings.LoadHost();
    // One setter may change two fields: choosing the appliance also resets the file format, and
    // the single SaveHost below stores both together.
    setting.Set(settings, value);
    settings.SaveHost();
    return ExitOk;
}

int Config(const TArgs &args)
{
    // Relies on at least one argument being there: the command's Operands list get|set without
    // brackets, which makes it mandatory.
    const QString action = args.Positional[0];
    if (action == QLatin1String("get")) {
        // The operand list is shared by both actions and allows a VALUE, so get has to refuse the
        // third argument itself.
        if (args.Positional.size() > 2)
            BadInput("unexpected argument " + args.Positional[2] + " for config get");
        return Get(args);
    }
    if (action == QLatin1String("set"))
        return Set(args);
    BadInput("config: expected get or set, not " + action);
}

// Builds one line for each setting from the table, so a new row documents itself. A switch ends in
// "; 1 or 0.", a choice in its names and free text in a plain full stop.
QString SettingsHelp()
{
    QString text;
    for (const TSetting &setting : Settings())
        text += "\n" + setting.Name + ": " + setting.Help
                + (setting.Switch              ? QStringLiteral("; 1 or 0.")
                   : setting.Choices.isEmpty() ? QStringLiteral(".")
                                               : "; " + setting.Choices.join(QLatin1String(", ")) + '.');
    return text;
}

void AddConfigCommand(std::vector<TCommand> &table)
{
    table.push_back(
        {"config", {"get|set", "[NAME]", "[VALUE]"}, "read or change the settings of the setup dialog",
         "config get prints every setting of the setup dialog (or the one NAME); config set NAME VALUE changes "
         "one, in kivo2.ini, as the dialog's OK does. The same rule as in the dialog: the sync set-up (host, "
         "method, email, file-format, moment-method) can change only while no audit is registered, because "
         "audits must be synced by the method they were made under, and file-format and moment-method belong "
         "to the standalone method; otherwise exit status 1 with the reason. Choosing the appliance method sets "
         "file-format to talvenor, as the dialog does. A value the setting does not take is exit status 2. "
         "Settings:" + SettingsHelp(),
         {{"--json", {}, "config get: print a JSON object {setting: value} (switches as true or false)."}},
         Config});
}

// Constructing this object is what puts config in the command table; nothing else refers to it.
const TCommandGroup Group(60, AddConfigCommand);

} // namespace

} // namespace kivo::cli
