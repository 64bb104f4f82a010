"""Where the browser goes after login: only back to this site, never to the
assertion consumer service or the login route, whatever the RelayState."""

import logging
import os
from urllib.parse import unquote, urlsplit

import pytest
from pyramid.request import Request

import chromium
import tavrel_saml.saml as saml
from conftest import ACS_PATH, ACS_URL, SP_BASE, SP_HOST, acs_request, idp_config, require_service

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


# -- Judged by a browser ------------------------------------------------------

CHROMIUM = "/usr/bin/chromium"
SSO_ROUTES = "/sso/saml"


@pytest.fixture(scope="module")
def browser_reads():
    """How chromium reads an address (`new URL(address, base)`): its href,
    host name and path. One browser for the module."""
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        sync_playwright = None
    require_service(sync_playwright is not None, "playwright is not installed")
    require_service(chromium.ready(), chromium.missing_reason())
    # The sanitizer runtime preloaded into this interpreter is not the browser's.
    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        playwright = sync_playwright().start()
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload
    browser = playwright.chromium.launch(executable_path=CHROMIUM, headless=True)
    page = browser.new_page()
    yield lambda address, base=None: page.evaluate(
        "([address, base]) => { const u = base ? new URL(address, base) : new URL(address);"
        " return {href: u.href, hostname: u.hostname, pathname: u.pathname}; }", [address, base])
    browser.close()
    playwright.stop()


def in_sso_routes(pathname, acs_path=ACS_PATH):
    """Whether the site may route a browser's request path into the SSO
    routes: decoded once (an encoded "/" too), or further passed on by a front
    server that merges slashes and resolves dot segments after decoding."""
    decoded, kept = unquote(pathname).lower(), []
    for segment in decoded.split("/"):
        kept = kept[:-1] if segment == ".." else kept + [segment] * (segment not in ("", "."))
    return any(path.startswith(SSO_ROUTES) or path.rstrip("/") == acs_path.lower()
               for path in (decoded, "/" + "/".join(kept)))


HOST_FORMS = ["sp.example.com", "sp.example.com:8443", "sp.example.com:443", "SP.Example.COM",
              "[::1]:6543", "[2001:db8::1]", "[2001:DB8::1]"]
# Same-site addresses, some close to the SSO routes: each comes back as the
# toolkit builds it, unchanged.
SAME_SITE = ["/reports?week=3#top", "/a/./b/../c", "/sso", "/ssox/saml", "/x/sso/saml/login",
             "/?next=/sso/saml/login/test-idp", "/%2573so/saml/login", "/sso/acs", "/reports/%2e%2e"]


@pytest.mark.parametrize("host", HOST_FORMS)
def test_same_site_addresses_on_each_host_form(idp, issue, caplog, browser_reads, host):
    site = browser_reads("https://" + host)["hostname"]
    absolute = ["https://" + host + "/x", "http://" + host.upper() + "/plain"]
    expected = ["https://" + host + address for address in SAME_SITE] + absolute
    returned = [return_to(idp, issue, address, host) for address in SAME_SITE + absolute]
    assert returned == expected
    assert errors(caplog) == []
    for url in returned:
        read = browser_reads(url)
        assert read["hostname"] == site and not in_sso_routes(read["pathname"]), url


@pytest.mark.parametrize("relay_state, host", [
    ("https://[::2]:6543/app", "[::1]:6543"),
    ("https://evil.example/", "[2001:db8::1]"),
    ("https://[2001:db8::1]/", "[2001:db8::1]:x@evil.example"),
    ("/app", "[::1"),
    ("https://sp.ex\u00e4mple.com/", "sp.ex\u00e4mple.com"),
])
def test_other_hosts_on_each_host_form(idp, issue, caplog, relay_state, host):
    assert return_to(idp, issue, relay_state, host) == "https://" + host + "/"
    assert errors(caplog) == ["Wrong host in redirect url"]


# Spellings of the SSO routes a browser follows into them.
ROUTE_SPELLINGS = [
    ("/./sso/saml/login/test-idp", SP_HOST), ("/%2e/sso/saml/login/test-idp", SP_HOST),
    ("/x/../sso/saml/login/test-idp", SP_HOST), ("/x/.%2E/sso/saml/acs", SP_HOST),
    ("/sso/./saml/login/test-idp", SP_HOST), ("/%73so/saml/login/test-idp", SP_HOST),
    ("/sso%2Fsaml/login/test-idp", SP_HOST),
    ("/x/%2e%2e%2Fsso/saml/login/test-idp", SP_HOST), ("//sso/saml/login/test-idp", SP_HOST),
    ("https://sp.example.com:443/sso/saml/acs/x", SP_HOST),
    ("https://sp.example.com:8443/sso/saml/acs", SP_HOST),
    ("https://user@sp.example.com/sso/saml/login/test-idp", SP_HOST),
    ("http://sp.example.com/sso/saml/login/test-idp", SP_HOST),
    ("https://sp.example.com/sso/saml/login/test-idp", "sp.example.com:443"),
    ("https://[::1]:6543/./sso/saml/acs", "[::1]:6543"),
]


@pytest.mark.parametrize("relay_state, host", ROUTE_SPELLINGS)
def test_sso_route_spellings_refused(idp, issue, caplog, browser_reads, relay_state, host):
    # The toolkit puts the site in front of a path, "//" included.
    address = "https://" + host + relay_state if relay_state.startswith("/") else relay_state
    assert in_sso_routes(browser_reads(address)["pathname"])
    assert return_to(idp, issue, relay_state, host) == "https://" + host + "/"
    assert errors(caplog) == []


def test_acs_outside_the_sso_routes(idp, issue):
    """The assertion consumer service is refused under its own path too."""
    def returned(relay_state):
        request = Request.blank("/saml2/acs", base_url=SP_BASE, POST={"SAMLResponse": issue().b64,
                                                                    "RelayState": relay_state})
        request.host = SP_HOST
        return saml.SamlIDPConfig(idp_config(idp), request, {}, saml.responses_tracker_mem).get_return_to_url()

    refused = ["/saml2/acs", "/saml2/./acs", "/saml2/acs/", "/SAML2/acs?x=1", "/saml2%2Facs", "/x/../saml2/acs#y"]
    kept = ["/saml2/acsx", "/saml2", "/saml2/acs/x"]
    assert [returned(a) for a in refused + kept] == [ROOT] * len(refused) + [SP_BASE + a for a in kept]


@pytest.mark.parametrize("relay_state, expected", [
    ("/\u4e2d\u6587/page", SP_BASE + "/%E4%B8%AD%E6%96%87/page"),
    ("/a\u2028b", SP_BASE + "/a%E2%80%A8b"),
    ("https://sp.example.com/?q=\u4e2d#\u00e9", SP_BASE + "/?q=%E4%B8%AD#%C3%A9"),
    ("https://\u00fcser@sp.example.com/x", "https://%C3%BCser@sp.example.com/x"),
    ("/%E4%B8%AD/\U0001f600", SP_BASE + "/%E4%B8%AD/%F0%9F%98%80"),
])
def test_non_ascii_sent_as_a_browser_sends_it(idp, issue, caplog, browser_reads, relay_state, expected):
    url = return_to(idp, issue, relay_state)
    assert url == expected == browser_reads(relay_state, ROOT)["href"]
    assert url.isascii() and url.isprintable()  # a valid Location header
    assert errors(caplog) == []

