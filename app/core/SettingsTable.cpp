// A window's stored settings as one table of keys, defaults, getters and setters.
#include "SettingsTable.h"

void SettingsTable::load(Defaults &d) const
{
    for (const Row &row : m_rows)
        row.load(d);
}

void SettingsTable::save(Defaults &d) const
{
    const Defaults::Batch once(d);
    for (const Row &row : m_rows)
        row.save(d);
}
