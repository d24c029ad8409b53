// Country flags for two-letter country codes: drawn from a colour emoji font when one covers
// the regional indicator letters, otherwise the bundled flag pictures ("flags/<code>.png",
// Debian's famfamfam flags). Every flag made is kept for the rest of the run. GUI thread only.
#pragma once

#include <QHash>
#include <QImage>
#include <QString>

#include <optional>

class CountryFlag
{
public:
    static CountryFlag &shared();

    // The flag of a code of two letters A-Z (either case); none for anything else, and none
    // when neither an emoji flag nor a picture exists (a miss is not remembered).
    std::optional<QImage> flag(const QString &code);

private:
    CountryFlag() = default;
    // The code drawn as an emoji flag at font size 128, or none when no font draws it in colour.
    static std::optional<QImage> emojiFlag(const QString &code);

    QHash<QString, QImage> m_dict; // upper-case code to image; only grows
};
