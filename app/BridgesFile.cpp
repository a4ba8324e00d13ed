/*
 * Reads the bridges file, a TOML document, into HeadlessOptions, or gives one message about the
 * first thing wrong with it. The file is read and parsed whole, then its top-level keys are sorted
 * into the listen table and the bridge tables, and each bridge is filled by the same apply
 * functions that bridgeOptions() lists. Values are turned back into text for that, so the range
 * checks are not repeated here. Bridges are compared with each other last, when each is known to
 * have its device and port.
 */
#include "app/BridgesFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <toml++/toml.h>

#include "ports/PortText.h"
#include "platform/Ipv4Address.h"
#include "platform/PlainFile.h"

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace keldora {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A line that names the file, the line and the key.
struct Complaint {
    QString file;
    // Gives for example "bridges.toml:7: bridge.lab.rate: give a whole number". The key and the
    // text go in with one arg() call, so a "%4" inside a quoted key is not taken for the place of
    // the text.
    QString at(const toml::node& node, const QString& key, const QString& what) const {
        return QStringLiteral("%1:%2: %3: %4")
            .arg(file)
            .arg(node.source().begin.line)
            .arg(key, what);
    }
};

// Only long names are keys of the file; a short one such as "b" is unknown here.
const BridgeOption* optionNamed(std::string_view name) {
    for (const BridgeOption& option : bridgeOptions()) {
        if (name == option.name)
            return &option;
    }
    return nullptr;
}

// The value of a key as the option's text, or what the file should have given instead.
struct OptionText {
    QString text;
    QString complaint; // empty when the value is of the option's kind
};

// Checks the TOML type only and leaves the range to apply. For the rate, 9600 gives the text
// "9600", while the string "9600" is refused with "give a whole number"; so is 1.5 for stop-bits,
// being a float.
OptionText optionText(const BridgeOption& option, const toml::node& node) {
    using Value = BridgeOption::Value;
    switch (option.value) {
    case Value::Text:
        if (const auto* text = node.as_string())
            return {fromUtf8(text->get()), {}};
        return {{}, QStringLiteral("give a string")};
    case Value::Number:
        if (const auto* number = node.as_integer())
            return {QString::number(number->get()), {}};
        return {{}, QStringLiteral("give a whole number")};
    case Value::Flag:
        if (const auto* flag = node.as_boolean())
            return {flag->get() ? QStringLiteral("true") : QStringLiteral("false"), {}};
        return {{}, QStringLiteral("give true or false")};
    }
    return {};
}

// Relative paths start from the folder of the bridges file, not from the working directory: with
// the folder /etc/k, "../log/a.txt" becomes "/etc/log/a.txt". A "-" stays as it is, since it means
// standard output.
QString absoluteFrom(const QDir& folder, const QString& path) {
    return path == QLatin1String("-") ? path : QDir::cleanPath(folder.absoluteFilePath(path));
}

// Both keys may be left out, and their defaults then stay. On a complaint an earlier key may
// already be stored, which does no harm because the caller gives up the whole result.
std::optional<QString> readListen(const toml::table& listen, const Complaint& complaint,
                                  HeadlessOptions& options) {
    for (const auto& [key, node] : listen) {
        const QString name = QStringLiteral("listen.") + fromUtf8(key.str());
        if (key.str() == "address") {
            const auto* text = node.as_string();
            if (text == nullptr)
                return complaint.at(node, name, QStringLiteral("give a string"));
            if (!Ipv4Address::fromText(text->get()))
                return complaint.at(node, name, QStringLiteral("give a dotted IPv4 address"));
            options.listenAddress = text->get();
        } else if (key.str() == "port") {
            const auto* number = node.as_integer();
            if (number == nullptr)
                return complaint.at(node, name, QStringLiteral("give a whole number"));
            // Compared as the 64-bit number TOML gives, before the cast: 65537 would otherwise
            // become port 1.
            if (number->get() < 1 || number->get() > 65535)
                return complaint.at(node, name, QStringLiteral("give a port from 1 to 65535"));
            options.listenPort = static_cast<std::uint16_t>(number->get());
        } else {
            return complaint.at(node, name, QStringLiteral("unknown key"));
        }
    }
    return std::nullopt;
}

std::optional<QString> readBridge(const QString& name, const toml::table& table,
                                  const Complaint& complaint, const QDir& folder,
                                  BridgeOptions& bridge) {
    bridge.name = name;
    const QString prefix = QStringLiteral("bridge.") + name + QLatin1Char('.');
    for (const auto& [key, node] : table) {
        const QString keyName = prefix + fromUtf8(key.str());
        const BridgeOption* option = optionNamed(key.str());
        if (option == nullptr)
            return complaint.at(node, keyName, QStringLiteral("unknown key"));
        const OptionText text = optionText(*option, node);
        if (!text.complaint.isEmpty())
            return complaint.at(node, keyName, text.complaint);
        QString value = text.text;
        // An empty name is passed on unchanged so that applyLog() refuses it; made absolute, it
        // would turn into the folder itself.
        if (key.str() == "log")
            value = value.isEmpty() ? value : absoluteFrom(folder, value);
        // "pty:run/ttyK" in the folder /etc/k becomes "pty:/etc/k/run/ttyK". A bare "pty:" has no
        // link to resolve and goes to applyPort() as written.
        if (key.str() == "port" && value.startsWith(QLatin1String("pty:")) && value.size() > 4)
            value = QStringLiteral("pty:") + absoluteFrom(folder, value.mid(4));
        if (const std::optional<QString> what = option->apply(value, bridge))
            return complaint.at(node, keyName, *what);
    }
    // Checked on the table and not on the result, because BridgeOptions already has a default
    // device: a forgotten key would otherwise pass unnoticed. There is no node for a missing key,
    // so the complaint gives the line of the table.
    for (const char* required : {"device", "port"}) {
        if (!table.contains(required))
            return complaint.at(table, prefix + QLatin1String(required), QStringLiteral("missing"));
    }
    return std::nullopt;
}

// Two bridges may not share a device, nor a local port.
std::optional<QString> findTwice(const std::vector<BridgeOptions>& bridges,
                                 const std::vector<const toml::table*>& tables,
                                 const Complaint& complaint) {
    // Each bridge is compared with all those before it, so the complaint falls on the later one
    // and names the earlier. `tables` must run parallel to `bridges`, and get() may be
    // dereferenced only because readBridge() has made sure that both keys are there.
    for (std::size_t later = 1; later < bridges.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            const BridgeOptions& a = bridges[earlier];
            const BridgeOptions& b = bridges[later];
            const QString key = QStringLiteral("bridge.%1.").arg(b.name);
            // The device texts are compared without regard to case, as host names have none.
            if (a.device.compare(b.device, Qt::CaseInsensitive) == 0)
                return complaint.at(*tables[later]->get("device"), key + QLatin1String("device"),
                                    QStringLiteral("the same device as bridge %1").arg(a.name));
            // Any number of bridges may have None as their port.
            if (a.side.kind != LocalSide::Kind::None && a.side == b.side)
                return complaint.at(*tables[later]->get("port"), key + QLatin1String("port"),
                                    QStringLiteral("the same port as bridge %1").arg(a.name));
        }
    }
    return std::nullopt;
}

bool mine(const QString& path) {
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return true;
#else
    // The effective user counts, the one whose rights the program runs with.
    return QFileInfo(path).ownerId() == ::geteuid();
#endif
}

} // namespace

std::variant<HeadlessOptions, QString> readBridgesFile(const QString& path) {
    const std::string encoded = QFile::encodeName(path).toStdString();
    const PlainFileContents contents = readPlainFile(encoded, kBridgesFileLimit);
    if (contents.state == PlainFileState::Missing)
        return QStringLiteral("%1: no such file").arg(path);
    // Another kind of file and another owner get the same message; on Windows mine() is true for
    // every path, so only the kind counts there.
    if (contents.state != PlainFileState::Regular || !mine(path))
        return QStringLiteral("%1: not a regular file of yours").arg(path);

    // Declared outside the try block because the tables collected below point into it: it must
    // stay alive and unchanged until the end of the function.
    toml::table document;
    try {
        document = toml::parse(contents.bytes, encoded);
    } catch (const toml::parse_error& error) {
        return QStringLiteral("%1:%2: %3")
            .arg(path)
            .arg(error.source().begin.line)
            .arg(fromUtf8(error.description()));
    }

    const Complaint complaint{path};
    const QDir folder = QFileInfo(path).absoluteDir();
    // The + also turns down an empty name, which TOML allows as a quoted key.
    const QRegularExpression goodName(QStringLiteral("^[A-Za-z0-9._-]+$"));
    HeadlessOptions options;
    options.configFile = path;
    std::vector<std::pair<const toml::table*, QString>> tables;
    for (const auto& [key, node] : document) {
        const QString name = fromUtf8(key.str());
        if (key.str() == "listen") {
            const toml::table* listen = node.as_table();
            if (listen == nullptr)
                return complaint.at(node, name, QStringLiteral("give a table"));
            if (const std::optional<QString> what = readListen(*listen, complaint, options))
                return *what;
        } else if (key.str() == "bridge") {
            const toml::table* bridges = node.as_table();
            if (bridges == nullptr)
                return complaint.at(node, name, QStringLiteral("give a table"));
            for (const auto& [bridgeKey, bridgeNode] : *bridges) {
                const QString bridgeName = fromUtf8(bridgeKey.str());
                const toml::table* table = bridgeNode.as_table();
                if (table == nullptr)
                    return complaint.at(bridgeNode, QStringLiteral("bridge.") + bridgeName,
                                        QStringLiteral("give a table"));
                if (!goodName.match(bridgeName).hasMatch())
                    return complaint.at(bridgeNode, QStringLiteral("bridge.") + bridgeName,
                                        QStringLiteral("name it with letters, digits, '.', '_' "
                                                       "and '-'"));
                // Only collected here; the bridges are read after the sort, so that complaints
                // about their keys come in the order of the file.
                tables.emplace_back(table, bridgeName);
            }
        } else {
            return complaint.at(node, name, QStringLiteral("unknown key"));
        }
    }
    if (tables.empty())
        return QStringLiteral("%1: no [bridge.NAME] table").arg(path);
    // In the order of the file, for the order of the lines.
    std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) {
        return a.first->source().begin.line < b.first->source().begin.line;
    });
    std::vector<const toml::table*> order;
    for (const auto& [table, name] : tables) {
        BridgeOptions bridge;
        if (const std::optional<QString> what = readBridge(name, *table, complaint, folder, bridge))
            return *what;
        options.bridges.push_back(std::move(bridge));
        // Filled in step with options.bridges, as findTwice() looks up both by the same index.
        order.push_back(table);
    }
    if (const std::optional<QString> what = findTwice(options.bridges, order, complaint))
        return *what;
    return options;
}

} // namespace keldora
