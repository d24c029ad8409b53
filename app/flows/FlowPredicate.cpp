// The flow filter's condition: parser, printer and evaluation.
#include "FlowPredicate.h"

namespace
{

using Node = FlowPredicate::Node;
using Kind = FlowPredicate::Kind;
using Op = FlowPredicate::Op;

// Nesting deeper than this is refused: the parser and the evaluation recurse per level.
constexpr int kMaxDepth = 64;

bool isAscii(QStringView s)
{
    for (const QChar c : s) {
        if (c.unicode() >= 0x80) {
            return false;
        }
    }
    return true;
}

void foldNode(Node &n)
{
    if (n.kind == Kind::Comparison) {
        n.folded = FlowPredicate::fold(n.value, n.options);
    }
    for (Node &c : n.children) {
        foldNode(c);
    }
}

bool compare(Op op, QStringView text, QStringView pattern, Qt::CaseSensitivity cs)
{
    switch (op) {
    case Op::Equal:
        return text.compare(pattern, cs) == 0;
    case Op::NotEqual:
        return text.compare(pattern, cs) != 0;
    case Op::BeginsWith:
        return text.startsWith(pattern, cs);
    case Op::EndsWith:
        return text.endsWith(pattern, cs);
    case Op::Contains:
        return text.contains(pattern, cs);
    }
    return false;
}

bool evaluateNode(const Node &n, const FlowPredicate::Lookup &value)
{
    switch (n.kind) {
    case Kind::True:
        return true;
    case Kind::False:
        return false;
    case Kind::Not:
        return n.children.empty() || !evaluateNode(n.children.front(), value);
    case Kind::And:
        for (const Node &c : n.children) {
            if (!evaluateNode(c, value)) {
                return false;
            }
        }
        return true;
    case Kind::Or:
        for (const Node &c : n.children) {
            if (evaluateNode(c, value)) {
                return true;
            }
        }
        return false;
    case Kind::Comparison:
        break;
    }
    const QString *text = value(n.key);
    if (text == nullptr) {
        return n.op == Op::NotEqual;
    }
    if (n.options == 0) {
        return compare(n.op, *text, n.value, Qt::CaseSensitive);
    }
    // Plain ASCII text has no marks to drop and folds as Qt's case-insensitive comparison
    // does, so most cells (addresses, ports, protocols) are compared without a copy.
    if (isAscii(*text)) {
        const auto cs = (n.options & FlowPredicate::CaseInsensitive) ? Qt::CaseInsensitive
                                                                     : Qt::CaseSensitive;
        return compare(n.op, *text, n.folded, cs);
    }
    return compare(n.op, FlowPredicate::fold(*text, n.options), n.folded, Qt::CaseSensitive);
}

QString quote(const QString &s)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : s) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
        }
        out += c;
    }
    return out + QLatin1Char('"');
}

QString formatNode(const Node &n, bool nested)
{
    const auto child = [](const Node &c) {
        const bool compound = c.kind == Kind::And || c.kind == Kind::Or || c.kind == Kind::Not;
        return formatNode(c, compound);
    };
    switch (n.kind) {
    case Kind::True:
        return QStringLiteral("TRUEPREDICATE");
    case Kind::False:
        return QStringLiteral("FALSEPREDICATE");
    case Kind::Comparison: {
        QString opts;
        if (n.options & FlowPredicate::CaseInsensitive) {
            opts += QLatin1Char('c');
        }
        if (n.options & FlowPredicate::DiacriticInsensitive) {
            opts += QLatin1Char('d');
        }
        return n.key + QLatin1Char(' ') + FlowPredicate::opText(n.op) +
               (opts.isEmpty() ? QString() : QLatin1Char('[') + opts + QLatin1Char(']')) +
               QLatin1Char(' ') + quote(n.value);
    }
    case Kind::Not: {
        if (n.children.empty()) {
            return QStringLiteral("TRUEPREDICATE");
        }
        return QStringLiteral("NOT ") + child(n.children.front());
    }
    case Kind::And:
    case Kind::Or: {
        if (n.children.empty()) {
            return n.kind == Kind::And ? QStringLiteral("TRUEPREDICATE")
                                       : QStringLiteral("FALSEPREDICATE");
        }
        if (n.children.size() == 1) {
            return formatNode(n.children.front(), nested);
        }
        QStringList parts;
        for (const Node &c : n.children) {
            parts << child(c);
        }
        const QString text =
            parts.join(n.kind == Kind::And ? QStringLiteral(" AND ") : QStringLiteral(" OR "));
        return nested ? QLatin1Char('(') + text + QLatin1Char(')') : text;
    }
    }
    return {};
}

// A recursive-descent reader of the predicate subset:
//   or := and (("OR" | "||") and)*      and := not (("AND" | "&&") not)*
//   not := ("NOT" | "!") not | primary  primary := "(" or ")" | TRUEPREDICATE | FALSEPREDICATE
//        | key op string                op := (== | = | != | <> | BEGINSWITH | ENDSWITH
//        | CONTAINS) ["[" c|d|n... "]"]
// Keywords are case-insensitive; strings are in single or double quotes with backslash escapes.
class Parser
{
public:
    explicit Parser(const QString &text) : m_s(text) {}

    std::optional<Node> run(QString &error)
    {
        std::optional<Node> n = orExpr(0);
        skipSpace();
        if (n && m_pos < m_s.size()) {
            fail(QStringLiteral("unexpected text"));
        }
        if (!m_error.isEmpty()) {
            error = m_error + QStringLiteral(" at offset ") + QString::number(m_pos);
            return std::nullopt;
        }
        return n;
    }

private:
    void fail(const QString &why)
    {
        if (m_error.isEmpty()) {
            m_error = why;
        }
    }
    void skipSpace()
    {
        while (m_pos < m_s.size() && m_s[m_pos].isSpace()) {
            m_pos++;
        }
    }
    static bool isWordChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }
    // The identifier at the position (letters, digits, '_', '.', not starting with a digit).
    QString peekWord()
    {
        skipSpace();
        qsizetype end = m_pos;
        while (end < m_s.size() && (isWordChar(m_s[end]) || m_s[end] == QLatin1Char('.'))) {
            end++;
        }
        return m_s.mid(m_pos, end - m_pos);
    }
    bool keyword(const char *word)
    {
        const QString w = peekWord();
        if (w.compare(QLatin1String(word), Qt::CaseInsensitive) == 0) {
            m_pos += w.size();
            return true;
        }
        return false;
    }
    bool symbol(const char *sym)
    {
        skipSpace();
        const QLatin1String s(sym);
        if (QStringView(m_s).mid(m_pos).startsWith(s)) {
            m_pos += s.size();
            return true;
        }
        return false;
    }

    std::optional<Node> orExpr(int depth)
    {
        if (depth > kMaxDepth) {
            fail(QStringLiteral("nested too deeply"));
            return std::nullopt;
        }
        std::vector<Node> parts;
        do {
            auto n = andExpr(depth);
            if (!n) {
                return std::nullopt;
            }
            parts.push_back(std::move(*n));
        } while (keyword("OR") || symbol("||"));
        if (parts.size() == 1) {
            return std::move(parts.front());
        }
        return FlowPredicate::compound(Kind::Or, std::move(parts));
    }

    std::optional<Node> andExpr(int depth)
    {
        std::vector<Node> parts;
        do {
            auto n = notExpr(depth);
            if (!n) {
                return std::nullopt;
            }
            parts.push_back(std::move(*n));
        } while (keyword("AND") || symbol("&&"));
        if (parts.size() == 1) {
            return std::move(parts.front());
        }
        return FlowPredicate::compound(Kind::And, std::move(parts));
    }

    std::optional<Node> notExpr(int depth)
    {
        if (depth > kMaxDepth) {
            fail(QStringLiteral("nested too deeply"));
            return std::nullopt;
        }
        skipSpace();
        // "!" alone, not the start of "!=" (which needs a key before it anyway).
        const bool bang = m_pos < m_s.size() && m_s[m_pos] == QLatin1Char('!') &&
                          (m_pos + 1 >= m_s.size() || m_s[m_pos + 1] != QLatin1Char('='));
        if (bang) {
            m_pos++;
        }
        if (bang || keyword("NOT")) {
            auto n = notExpr(depth + 1);
            if (!n) {
                return std::nullopt;
            }
            std::vector<Node> one;
            one.push_back(std::move(*n));
            return FlowPredicate::compound(Kind::Not, std::move(one));
        }
        return primary(depth);
    }

    std::optional<Node> primary(int depth)
    {
        if (symbol("(")) {
            auto n = orExpr(depth + 1);
            if (!n) {
                return std::nullopt;
            }
            if (!symbol(")")) {
                fail(QStringLiteral("missing \")\""));
                return std::nullopt;
            }
            return n;
        }
        if (keyword("TRUEPREDICATE")) {
            return Node{};
        }
        if (keyword("FALSEPREDICATE")) {
            Node n;
            n.kind = Kind::False;
            return n;
        }
        return comparisonExpr();
    }

    std::optional<Node> comparisonExpr()
    {
        const QString key = peekWord();
        if (key.isEmpty() || key[0].isDigit()) {
            fail(QStringLiteral("a column name is expected"));
            return std::nullopt;
        }
        for (const char *reserved : {"AND", "OR", "NOT"}) {
            if (key.compare(QLatin1String(reserved), Qt::CaseInsensitive) == 0) {
                fail(QStringLiteral("a column name is expected"));
                return std::nullopt;
            }
        }
        m_pos += key.size();
        Op op;
        if (symbol("==")) {
            op = Op::Equal;
        } else if (symbol("!=") || symbol("<>")) {
            op = Op::NotEqual;
        } else if (symbol("=")) {
            op = Op::Equal;
        } else if (keyword("BEGINSWITH")) {
            op = Op::BeginsWith;
        } else if (keyword("ENDSWITH")) {
            op = Op::EndsWith;
        } else if (keyword("CONTAINS")) {
            op = Op::Contains;
        } else {
            fail(QStringLiteral("an operator is expected"));
            return std::nullopt;
        }
        unsigned options = 0;
        if (m_pos < m_s.size() && m_s[m_pos] == QLatin1Char('[')) {
            m_pos++;
            while (m_pos < m_s.size() && m_s[m_pos] != QLatin1Char(']')) {
                const QChar c = m_s[m_pos].toLower();
                if (c == QLatin1Char('c')) {
                    options |= FlowPredicate::CaseInsensitive;
                } else if (c == QLatin1Char('d')) {
                    options |= FlowPredicate::DiacriticInsensitive;
                } else if (c != QLatin1Char('n')) {
                    fail(QStringLiteral("unknown comparison option"));
                    return std::nullopt;
                }
                m_pos++;
            }
            if (m_pos >= m_s.size()) {
                fail(QStringLiteral("missing \"]\""));
                return std::nullopt;
            }
            m_pos++;
        }
        auto value = string();
        if (!value) {
            return std::nullopt;
        }
        return FlowPredicate::comparison(key, op, *value, options);
    }

    std::optional<QString> string()
    {
        skipSpace();
        if (m_pos >= m_s.size() ||
            (m_s[m_pos] != QLatin1Char('"') && m_s[m_pos] != QLatin1Char('\''))) {
            fail(QStringLiteral("a quoted text is expected"));
            return std::nullopt;
        }
        const QChar quote = m_s[m_pos++];
        QString out;
        while (m_pos < m_s.size() && m_s[m_pos] != quote) {
            QChar c = m_s[m_pos++];
            if (c == QLatin1Char('\\')) {
                if (m_pos >= m_s.size()) {
                    break;
                }
                c = m_s[m_pos++];
                if (c == QLatin1Char('n')) {
                    c = QLatin1Char('\n');
                } else if (c == QLatin1Char('t')) {
                    c = QLatin1Char('\t');
                }
            }
            out += c;
        }
        if (m_pos >= m_s.size()) {
            fail(QStringLiteral("unterminated text"));
            return std::nullopt;
        }
        m_pos++;
        return out;
    }

    const QString &m_s;
    qsizetype m_pos = 0;
    QString m_error;
};

} // namespace

FlowPredicate::FlowPredicate(Node root) : m_root(std::move(root))
{
    foldNode(m_root);
}

FlowPredicate::Node FlowPredicate::comparison(const QString &key, Op op, const QString &value,
                                              unsigned options)
{
    Node n;
    n.kind = Kind::Comparison;
    n.key = key;
    n.op = op;
    n.value = value;
    n.options = options & (CaseInsensitive | DiacriticInsensitive);
    return n;
}

FlowPredicate::Node FlowPredicate::compound(Kind kind, std::vector<Node> children)
{
    Node n;
    n.kind = kind;
    n.children = std::move(children);
    return n;
}

std::optional<FlowPredicate> FlowPredicate::parse(const QString &text, QString *error)
{
    QString why;
    Parser p(text);
    std::optional<Node> root = p.run(why);
    if (!root) {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    }
    return FlowPredicate(std::move(*root));
}

QString FlowPredicate::format() const
{
    return formatNode(m_root, false);
}

bool FlowPredicate::evaluate(const Lookup &value) const
{
    return evaluateNode(m_root, value);
}

bool FlowPredicate::evaluate(const QHash<QString, QString> &row) const
{
    return evaluate([&row](const QString &key) -> const QString * {
        auto it = row.constFind(key);
        return it == row.constEnd() ? nullptr : &it.value();
    });
}

QString FlowPredicate::fold(QStringView text, unsigned options)
{
    if (options == 0) {
        return text.toString();
    }
    if (isAscii(text)) {
        return (options & CaseInsensitive) ? text.toString().toLower() : text.toString();
    }
    QString s = text.toString().normalized(QString::NormalizationForm_D);
    if (options & DiacriticInsensitive) {
        QString kept;
        kept.reserve(s.size());
        for (const QChar c : s) {
            const auto cat = c.category();
            if (cat != QChar::Mark_NonSpacing && cat != QChar::Mark_SpacingCombining &&
                cat != QChar::Mark_Enclosing) {
                kept += c;
            }
        }
        s = kept;
    }
    if (options & CaseInsensitive) {
        s = s.toCaseFolded();
    }
    return s;
}

QString FlowPredicate::opText(Op op)
{
    switch (op) {
    case Op::Equal:
        return QStringLiteral("==");
    case Op::NotEqual:
        return QStringLiteral("!=");
    case Op::BeginsWith:
        return QStringLiteral("BEGINSWITH");
    case Op::EndsWith:
        return QStringLiteral("ENDSWITH");
    case Op::Contains:
        return QStringLiteral("CONTAINS");
    }
    return {};
}
