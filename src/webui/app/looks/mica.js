import {classicShell} from "../classic.js";

export default {
  id: "mica", nav: "sidebar", home: "list", dark: false,
  Shell: (app) => classicShell(app),
  tokens: {
    "--bg": "#f3f4f7", "--panel": "#ffffff", "--text": "#1d2230", "--muted": "#667085", "--line": "#e3e6ec",
    "--accent": "#3559d9", "--danger": "#c4322b", "--radius": "10px", "--shadow": "0 1px 3px rgba(20,30,60,.08)",
    "--font-body": "'Manrope', 'Microsoft YaHei UI', 'Noto Sans CJK SC', sans-serif",
    "--font-display": "'Manrope', 'Microsoft YaHei UI', sans-serif",
  },
};
