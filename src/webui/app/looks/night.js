import {classicShell} from "../classic.js";

export default {
  id: "night", nav: "topbar", home: "list", dark: true,
  Shell: (app) => classicShell(app),
  tokens: {
    "--bg": "#12151c", "--panel": "#1b2029", "--text": "#e6e9ef", "--muted": "#8e97a8", "--line": "#2b3240",
    "--accent": "#7aa2ff", "--danger": "#ff6b61", "--radius": "8px", "--shadow": "0 1px 4px rgba(0,0,0,.5)",
    "--font-body": "'Manrope', 'Microsoft YaHei UI', 'Noto Sans CJK SC', sans-serif",
    "--font-display": "'Manrope', sans-serif",
  },
};
