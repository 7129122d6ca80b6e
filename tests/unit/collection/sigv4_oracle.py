"""Reference S3 PUT signature from botocore's SigV4 signer.

Usage: sigv4_oracle.py CASE.json
CASE holds access_key, secret_key, token ("" for none), region, time
(yyyymmddThhmmssZ), endpoint (scheme://host[/bucket] without the key), key
(unencoded) and body_file. Prints {"url", "authorization", "content_sha256"}.
"""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        case = json.load(f)
    with open(case["body_file"], "rb") as f:
        body = f.read()
    # The object path as botocore's REST serializer writes it.
    url = case["endpoint"] + "/" + percent_encode(case["key"], safe="/~")
    request = AWSRequest(
        method="PUT",
        url=url,
        data=body,
        headers={"Content-Type": "binary/octet-stream", "Content-Length": str(len(body))},
    )
    credentials = Credentials(case["access_key"], case["secret_key"], case["token"] or None)
    signer = S3SigV4Auth(credentials, "s3", case["region"])
    fixed = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
    with mock.patch("botocore.auth.datetime") as clock:
        clock.datetime.utcnow.return_value = fixed
        clock.datetime.strptime = datetime.datetime.strptime
        signer.add_auth(request)
    print(json.dumps({
        "url": url,
        "authorization": request.headers["Authorization"],
        "content_sha256": request.headers["X-Amz-Content-SHA256"],
    }))


if __name__ == "__main__":
    main()
