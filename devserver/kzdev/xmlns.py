"""XML namespaces of the server's WebDAV properties. The client defines the same URIs once too."""

DAV = "DAV:"
KZ = "urn:corbelle:kz"
CB = "urn:corbelle:cb"
# Share permissions live in the Open Collaboration Services namespace.
OCS = "http://open-collaboration-services.org/ns"

PREFIXES = {DAV: "d", KZ: "kz", CB: "cb", OCS: "oc"}


def declarations():
    """The xmlns attributes for a root element that uses every prefix above."""
    return " ".join('xmlns:%s="%s"' % (p, ns) for ns, p in PREFIXES.items())
