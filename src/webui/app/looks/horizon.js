import {classicShell, horizonView} from "../classic.js";

export default {
  id: "horizon", nav: "topbar", home: "horizon", dark: false,
  Shell: (app) => classicShell(app, horizonView),
  tokens: {
    "--bg": "#eef3f8", "--panel": "#ffffff", "--text": "#1c2633", "--muted": "#5f6f82", "--line": "#d9e2ec",
    "--accent": "#2f7d6d", "--danger": "#b83a2e", "--radius": "12px", "--shadow": "0 2px 6px rgba(30,50,80,.08)",
    "--sky": "#dcebfa", "--earth": "#c9b79a",
    "--font-body": "'Manrope', 'Microsoft YaHei UI', 'Noto Sans CJK SC', sans-serif",
    "--font-display": "'Manrope', sans-serif",
  },
};
