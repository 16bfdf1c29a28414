#!/usr/bin/python3
"""Prints the simulator scenario of `scripts/demo --web` and `--serve`: one scenario per CliSiTef
function code, so that every button of the web POS page does what it says.

    demo_scenario.py sim/clisitef/scenarios > run/dll/clisitef-sim.json

  3 credit     asks the operator to confirm the amount, then approves with two copies
  2 debit      a menu (answer 2:Cartao de Debito) and the card typed in
  122 PIX      a QR code, then about ten seconds of waiting for the payer
  200          cancellation of an earlier payment
  113, 114     reprint
  any other    the plain credit approval (the terminal client of --serve gets this one)
"""
import json
import os
import sys


def steps(folder, name):
    with open(os.path.join(folder, name), encoding="utf-8") as f:
        return json.load(f)["functions"]["*"]["steps"]


def scenario(folder):
    credit = steps(folder, "credit-approved.json")
    pix = steps(folder, "pix-qrcode.json")
    for step in pix:
        if step.get("cmd") == 23:
            step["repeat"] = 50
    reprint = {"pending": False, "steps": steps(folder, "reprint.json")}
    return {
        "_note": "demo: one scenario per function code",
        "functions": {
            "3": {"steps": [{"cmd": 20, "text": "Confirma o pagamento de R$ {Valor}?", "expect": "0"}] + credit},
            "2": {"steps": steps(folder, "debit-menu.json")},
            "122": {"steps": pix},
            "200": {"steps": steps(folder, "cancellation.json")},
            "113": reprint,
            "114": reprint,
            "*": {"steps": credit},
        },
    }


if __name__ == "__main__":
    json.dump(scenario(sys.argv[1]), sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")
