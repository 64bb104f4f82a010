"""Where the browser goes after login: only back to this site, never to the
assertion consumer service or the login route, whatever the RelayState."""

import logging
from urllib.parse import urlsplit

import pytest

import tavrel_saml.saml as saml
from conftest import ACS_URL, SP_BASE, SP_HOST, acs_request, idp_config

ROOT = SP_BASE + "/"


def return_to(idp, issue, relay_state, host=SP_HOST):
    request = acs_request(issue(), relay_state)
    request.host = host
    return saml.SamlIDPConfig(idp_config(idp), request, {}, saml.responses_tracker_mem).get_return_to_url()


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "tavrel" and r.levelno == logging.ERROR]


def browser_host(url):
    """The host a browser visits: it reads a backslash as a slash, ignores
    tabs and newlines and trims control characters and blanks at the ends."""
    url = url.replace("\\", "/").strip("".join(map(chr, range(0x21))))
    for ignored in "\t\r\n":
        url = url.replace(ignored, "")
    return urlsplit(url).hostname


@pytest.mark.parametrize("relay_state, host, expected, error", [
    (None, SP_HOST, ROOT, None),
    ("", SP_HOST, ROOT, None),
    ("https://sp.example.com/reports?week=3#top", SP_HOST, "https://sp.example.com/reports?week=3#top", None),
    ("/reports", SP_HOST, "https://sp.example.com/reports", None),
    ("https://sp.example.com/x", "sp.example.com:8443", "https://sp.example.com/x", None),
    ("https://sp.example.com:8443/x", SP_HOST, "https://sp.example.com:8443/x", None),
    ("https://sp.example.com/x", "SP.Example.COM", "https://sp.example.com/x", None),
    ("HTTPS://SP.EXAMPLE.COM/x", SP_HOST, "HTTPS://SP.EXAMPLE.COM/x", None),
    ("https://evil.example/x", "SP.Example.COM", "https://SP.Example.COM/", "Wrong host in redirect url"),
    (ACS_URL, SP_HOST, ROOT, None),
    ("https://sp.example.com/sso/saml?next=%2F", SP_HOST, ROOT, None),
    # The same routes under another spelling of this host.
    ("https://SP.EXAMPLE.COM/sso/saml/acs", SP_HOST, ROOT, None),
    ("https://Sp.Example.com/sso/saml/login/test-idp", SP_HOST, ROOT, None),
], ids=["no RelayState", "empty", "same host", "path only", "port on request", "port in RelayState",
        "capitals on request", "capitals in RelayState", "other host", "ACS URL", "login route",
        "ACS URL in capitals", "login route in capitals"])
def test_return_to(idp, issue, caplog, relay_state, host, expected, error):
    assert return_to(idp, issue, relay_state, host) == expected
    assert errors(caplog) == ([error] if error else [])


# RelayState values a browser might follow off the site.
REFUSED = [
    "https://evil.example/", "https://sp.example.com.evil.example/", "https://sp.example.com@evil.example/",
    "https://sp.example.com:443@evil.example/", "https://sp.example.com%2F@evil.example/",
    "https://evil.example#@sp.example.com/", "https://evil.example?@sp.example.com/",
    # Read by a browser with another host than urlparse gives.
    "https://evil.example\\@sp.example.com/", "https://sp.example.com\\.evil.example/", "/\\evil.example",
    "https:\\\\evil.example", "https:/\\evil.example", "\\\\evil.example",
    "https://evil.example\t@sp.example.com/", "https://evil.example\n@sp.example.com/",
    "https://sp.example.com\r\n.evil.example/", "https://evil.example @sp.example.com/",
    "https://evil.example\x00@sp.example.com/", "https://evil.example\x7f@sp.example.com/",
    "https://sp.example.com/\x1b", " https://evil.example/", "\thttps://evil.example/",
    # Not an absolute web address.
    "https:evil.example", "https:/evil.example", "javascript:alert(document.domain)", "data:text/html,x",
    "ftp://sp.example.com/",
    # urlparse raises ValueError on these.
    "https://[::1", "https://sp.example.com]/", "https://[evil.example]/",
    "https://evil.example\uff03@sp.example.com/", "https://evil.example\uff0f@sp.example.com/",
    # Look-alikes of this host.
    "https://sp.example.com\uff0eevil.example/", "https://sp.example.com\u3002evil.example/",
    "https://\u0455\u0440.example.com/", "https://sp.example.com./", "https://sp.example.com\u00a0/",
]
# Odd, yet a browser sent there stays on this site.
STAYS = {
    "//evil.example": SP_BASE + "//evil.example",
    "///evil.example/x": SP_BASE + "///evil.example/x",
    "https://evil.example@sp.example.com/": None,
    "https://evil.example%5C@sp.example.com/": None,
    "https://evil.example%2F@sp.example.com/": None,
    "https://user:pw@sp.example.com/x": None,
    "https://sp.example.com#@evil.example/": None,
    "http://sp.example.com/plain": None,
}


@pytest.mark.parametrize("relay_state", REFUSED + list(STAYS))
def test_tricky_relay_state(idp, issue, caplog, relay_state):
    url = return_to(idp, issue, relay_state)
    assert browser_host(url) == SP_HOST
    if relay_state in STAYS:
        assert url == (STAYS[relay_state] or relay_state)
        assert errors(caplog) == []
    else:
        assert url == ROOT
        assert errors(caplog) in (["Wrong host in redirect url"], ["Redirect to invalid URL: " + relay_state])
