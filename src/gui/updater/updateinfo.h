#pragma once

#include <QString>

class QDomElement;

namespace KZM {

/**
 * What the update server says about the newest version: its number, a display text, a web page and a
 * download address, read from the server's "kestrumclient" XML document. A plain value.
 */
class UpdateInfo
{
public:
    QString version() const { return _version; }
    void setVersion(const QString &version) { _version = version; }
    QString versionString() const { return _versionString; }
    void setVersionString(const QString &versionString) { _versionString = versionString; }
    QString web() const { return _web; }
    void setWeb(const QString &web) { _web = web; }
    QString downloadUrl() const { return _downloadUrl; }
    void setDownloadUrl(const QString &downloadUrl) { _downloadUrl = downloadUrl; }

    /**
     * Reads a whole reply body. @p ok (when given) tells whether it was a usable document; anything else
     * gives an empty record and a critical log line saying why.
     */
    static UpdateInfo parseString(const QString &xml, bool *ok = nullptr);
    /** Reads the fields from the document's root element; only "kestrumclient" is usable. */
    static UpdateInfo parseElement(const QDomElement &element, bool *ok = nullptr);

private:
    QString _version;
    QString _versionString;
    QString _web;
    QString _downloadUrl;
};

} // namespace KZM
