/*
 * Turns the text of an update reply into an UpdateInfo in two steps: parseString() checks and
 * parses the XML, then parseElement() copies the known children of the root element into the
 * record. Both report failure through the optional flag and an empty record.
 */
#include "updateinfo.h"

#include "abstractnetworkjob.h"

#include <QDomDocument>
#include <QDomElement>
#include <QLoggingCategory>

namespace KZM {

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

UpdateInfo UpdateInfo::parseString(const QString &xml, bool *ok)
{
    QDomDocument doc;
    QString errorMessage;
    int errorLine = 0;
    int errorColumn = 0;
    // Tested before parsing, because a document type can declare entities that the parser would
    // then process.
    if (declaresDocumentType(xml.toUtf8())) {
        qCCritical(lcUpdater) << "The update information declares a document type, which is not accepted";
        if (ok)
            *ok = false;
        return UpdateInfo();
    }
    if (!doc.setContent(xml, false, &errorMessage, &errorLine, &errorColumn)) {
        qCCritical(lcUpdater).noquote() << errorMessage << " at " << errorLine << "," << errorColumn;
        if (ok)
            *ok = false;
        return UpdateInfo();
    }
    return parseElement(doc.documentElement(), ok);
}

UpdateInfo UpdateInfo::parseElement(const QDomElement &element, bool *ok)
{
    if (element.tagName() != QLatin1String("kestrumclient")) {
        qCCritical(lcUpdater).noquote() << "Expected 'kestrumclient', got '" + element.tagName() + "'.";
        if (ok)
            *ok = false;
        return UpdateInfo();
    }

    UpdateInfo result;
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement child = node.toElement();
        // Comments and text between the elements are nodes too, but convert to a null element.
        if (child.isNull())
            continue;
        // Unknown elements are ignored, a missing one leaves its field empty, and the last of
        // several equal ones wins.
        const QString name = child.tagName();
        if (name == QLatin1String("version"))
            result.setVersion(child.text());
        else if (name == QLatin1String("versionstring"))
            result.setVersionString(child.text());
        else if (name == QLatin1String("web"))
            result.setWeb(child.text());
        else if (name == QLatin1String("downloadurl"))
            result.setDownloadUrl(child.text());
    }
    if (ok)
        *ok = true;
    return result;
}

} // namespace KZM
