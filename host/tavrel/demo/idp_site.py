"""The demo's built-in identity provider: the pages a browser sees at the
IdP, served on a port of its own as a real IdP would be on a host of its own.

It signs in whoever is picked from its list, without a password, and signs
responses only for sites on this machine. Its key is made afresh at every
start, so the SP learns it from the metadata at start-up; its page
(/idp/) rolls the signing key as a real IdP does on its own schedule, and
the SP learns the new one at its next metadata refresh.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import zlib
from collections.abc import Mapping
from dataclasses import dataclass
from html import escape
from pathlib import Path
from typing import Any
from urllib.parse import urlparse

from lxml import etree
from pyramid.config import Configurator
from pyramid.httpexceptions import HTTPSeeOther
from pyramid.request import Request
from pyramid.response import Response

from .idp import NS_SAML, NS_SAMLP, IdentityProvider
from .pages import hidden, page
from .server import ServerThread

LOOPBACK = {"127.0.0.1", "localhost", "::1"}
# The parser must never fetch or expand anything a request names.
_PARSER = etree.XMLParser(resolve_entities=False, no_network=True, huge_tree=False)


@dataclass
class AuthnRequest:
    id: str
    sp_entity_id: str
    acs_url: str


def read_authn_request(saml_request: str) -> AuthnRequest:
    """The AuthnRequest of the HTTP-Redirect binding: base64 of raw deflate."""
    try:
        xml = zlib.decompress(base64.b64decode(saml_request, validate=True), -15)
        root = etree.fromstring(xml, _PARSER)
    except (binascii.Error, zlib.error, etree.XMLSyntaxError) as error:
        raise ValueError("The sign-in request is not readable") from error
    if root.tag != f"{{{NS_SAMLP}}}AuthnRequest":
        raise ValueError("Not a SAML authentication request")
    issuer = root.findtext(f"{{{NS_SAML}}}Issuer")
    acs_url = root.get("AssertionConsumerServiceURL")
    if not root.get("ID") or not issuer or not acs_url:
        raise ValueError("The authentication request lacks its ID, Issuer or AssertionConsumerServiceURL")
    if urlparse(acs_url).hostname not in LOOPBACK:
        raise ValueError("This IdP only signs in to sites on this machine")
    return AuthnRequest(str(root.get("ID")), issuer.strip(), acs_url)


class BuiltInIdP:
    """The IdP at `base_url` (http://127.0.0.1:PORT), signing in `people`
    (email address to display name)."""

    def __init__(self, base_url: str, people: Mapping[str, str]) -> None:
        parsed = urlparse(base_url)
        if parsed.hostname not in LOOPBACK or parsed.port is None:
            raise ValueError(f"the built-in IdP listens on loopback only, at an explicit port: {base_url}")
        self.base_url = base_url.rstrip("/")
        self.port = parsed.port
        self.people = dict(people)
        self.provider = IdentityProvider(entity_id=self.metadata_url, sso_url=self.base_url + "/idp/sso")
        # Its metadata is signed with a fixed key, whose certificate the
        # demo site pins (host/demo.ini).
        pair = (Path(__file__).parent / "metadata-signing.pem").read_text()
        self.provider.metadata_key_pem = pair[pair.index("-----BEGIN PRIVATE KEY-----"):pair.index("-----BEGIN CERT")]
        self.provider.metadata_cert_pem = pair[pair.index("-----BEGIN CERTIFICATE-----"):]
        self._server: ServerThread | None = None

    @property
    def metadata_url(self) -> str:
        return self.base_url + "/idp/metadata"

    def start(self) -> None:
        self._server = ServerThread(self.make_app(), self.port, name="built-in-idp").start()

    def stop(self) -> None:
        if self._server is not None:
            self._server.stop()
            self._server = None

    def make_app(self) -> Any:
        config = Configurator()
        config.add_route("home", "/idp/")
        config.add_route("roll_key", "/idp/roll-key")
        config.add_route("metadata", "/idp/metadata")
        config.add_route("sso", "/idp/sso")
        config.add_view(self.home, route_name="home", request_method="GET")
        config.add_view(self.roll_key, route_name="roll_key", request_method="POST")
        config.add_view(self.metadata, route_name="metadata")
        config.add_view(self.sign_in_page, route_name="sso", request_method="GET")
        config.add_view(self.post_response, route_name="sso", request_method="POST")
        return config.make_wsgi_app()

    def home(self, request: Request) -> Response:
        """The certificates the metadata publishes, and the key roll."""
        signing = self.provider.cert_b64
        rows = "".join(
            f'<li><code class="fingerprint">{fingerprint(cert)}</code> '
            f'{"(signs responses)" if cert == signing else "(previous key, still published)"}</li>'
            for cert in self.provider.published_certs)
        rolled = ('<p id="rolled">Signing key rolled. Sites learn the new certificate at their next '
                  "metadata refresh; until then they refuse what this IdP signs.</p>"
                  if request.GET.get("rolled") else "")
        body = (f"{rolled}<p>Signing certificates in <a href=\"/idp/metadata\">the metadata</a> "
                f"(SHA-256 fingerprints):</p><ul>{rows}</ul>"
                '<form method="post" action="/idp/roll-key"><button>Roll signing key</button></form>'
                '<p class="muted">A new key signs from now on; the one it replaces stays in the metadata '
                "until the next roll.</p>")
        return Response(page("Signing keys", body, heading="Built-in test IdP"))

    def roll_key(self, request: Request) -> Response:
        self.provider.roll_signing_key()
        return HTTPSeeOther(location="/idp/?rolled=1")

    def metadata(self, request: Request) -> Response:
        return Response(self.provider.metadata_xml(), content_type="application/samlmetadata+xml")

    def sign_in_page(self, request: Request) -> Response:
        """Who signs in? One button per person, carrying the SP's request on."""
        saml_request = request.GET.get("SAMLRequest", "")
        relay_state = request.GET.get("RelayState", "")
        try:
            authn = read_authn_request(saml_request)
        except ValueError as error:
            return refused(error)
        buttons = "\n".join(
            f'<p><button name="person" value="{escape(email)}">{escape(name)}</button> '
            f'<span class="muted">{escape(email)}</span></p>' for email, name in self.people.items())
        body = (f"<p>The site <code>{escape(authn.sp_entity_id)}</code> asks who you are. "
                f"Pick a person to sign in as (no password: this is a test IdP).</p>\n"
                f'<form method="post" action="/idp/sso">{hidden("SAMLRequest", saml_request)}'
                f'{hidden("RelayState", relay_state)}\n{buttons}</form>')
        return Response(page("Sign in", body, heading="Built-in test IdP"))

    def post_response(self, request: Request) -> Response:
        """A signed response for the person picked, posted to the SP's ACS by
        a form that submits itself."""
        try:
            authn = read_authn_request(request.POST.get("SAMLRequest", ""))
            email = request.POST.get("person", "")
            if email not in self.people:
                raise ValueError("Pick one of the people listed")
        except ValueError as error:
            return refused(error)
        issued = self.provider.response(
            acs_url=authn.acs_url, sp_entity_id=authn.sp_entity_id, in_response_to=authn.id, name_id=email,
            attributes={"mail": email, "displayName": self.people[email]})
        body = (f'<form method="post" action="{escape(authn.acs_url)}">'
                f'{hidden("SAMLResponse", issued.b64)}{hidden("RelayState", request.POST.get("RelayState", ""))}'
                f"<p>Signing in as {escape(self.people[email])}…</p><button>Continue</button></form>"
                "<script>document.forms[0].submit()</script>")
        response = Response(page("Signing in", body, heading="Built-in test IdP"))
        # The page carries a bearer credential: keep it out of shared caches.
        response.cache_control = "private"
        return response


def fingerprint(cert_b64: str) -> str:
    digest = hashlib.sha256(base64.b64decode(cert_b64)).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, 16, 2)) + "…"


def refused(error: ValueError) -> Response:
    body = f'<p class="error">{escape(str(error), quote=False)}</p>'
    return Response(page("Sign-in refused", body, heading="Built-in test IdP"), status=400)
