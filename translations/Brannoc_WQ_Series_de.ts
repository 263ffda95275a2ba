<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>QObject</name>
    <message>
        <source>地址格式:ooo, 范围:0~1037</source>
        <translation>Adressformat:ooo, Bereich:0~1037</translation>
    </message>
    <message>
        <source>Address Format:ooo, range:0~1037</source>
        <translation>Adressformat:ooo, Bereich:0~1037</translation>
    </message>
    <message>
        <source>地址格式:dddd, 范围:0~9999</source>
        <translation>Adressformat:dddd, Bereich:0~9999</translation>
    </message>
    <message>
        <source>Address Format:dddd, range:0~9999</source>
        <translation>Adressformat:dddd, Bereich:0~9999</translation>
    </message>
    <message>
        <source>地址格式:ddd, 范围:0~127</source>
        <translation>Adressformat:ddd, Bereich:0~127</translation>
    </message>
    <message>
        <source>Address Format:ddd, range:0~127</source>
        <translation>Adressformat:ddd, Bereich:0~127</translation>
    </message>
    <message>
        <source>地址格式:ddd, 范围:0~639</source>
        <translation>Adressformat:ddd, Bereich:0~639</translation>
    </message>
    <message>
        <source>Address Format:ddd, range:0~639</source>
        <translation>Adressformat:ddd, Bereich:0~639</translation>
    </message>
    <message>
        <source>地址格式:dddd, 范围:0~16383</source>
        <translation>Adressformat:dddd, Bereich:0~16383</translation>
    </message>
    <message>
        <source>Address Format:dddd, range:0~16383</source>
        <translation>Adressformat:dddd, Bereich:0~16383</translation>
    </message>
    <message>
        <source>地址格式:dddd, 范围:0~9023</source>
        <translation>Adressformat:dddd, Bereich:0~9023</translation>
    </message>
    <message>
        <source>Address Format:dddd, range:0~9023</source>
        <translation>Adressformat:dddd, Bereich:0~9023</translation>
    </message>
    <message>
        <source>寄存器和地址类型不匹配!</source>
        <translation>Register und Adresstyp passen nicht zusammen!</translation>
    </message>
    <message>
        <source>The register and address type isn&apos;t match!</source>
        <translation>Register und Adresstyp passen nicht zusammen!</translation>
    </message>
    <message>
        <source>寄存器地址不能为空!</source>
        <translation>Die Registeradresse darf nicht leer sein!</translation>
    </message>
    <message>
        <source>The register address can not be null!</source>
        <translation>Die Registeradresse darf nicht leer sein!</translation>
    </message>
    <message>
        <source>寄存器地址不能包含空格!</source>
        <translation>Die Registeradresse darf keine Leerzeichen enthalten!</translation>
    </message>
    <message>
        <source>The register address can not contain spaces!</source>
        <translation>Die Registeradresse darf keine Leerzeichen enthalten!</translation>
    </message>
    <message>
        <source>无此寄存器!</source>
        <translation>Dieses Register gibt es nicht!</translation>
    </message>
    <message>
        <source>Didn&apos;t have this register!</source>
        <translation>Dieses Register gibt es nicht!</translation>
    </message>
    <message>
        <source>复制已超出地址最大限制, 是否继续复制?</source>
        <translation>Die Kopie überschreitet die höchste Adresse. Trotzdem weiterkopieren?</translation>
    </message>
    <message>
        <source>Copy has exceeded the maximum limit of the address, and whether to continue copying?</source>
        <translation>Die Kopie überschreitet die höchste Adresse. Trotzdem weiterkopieren?</translation>
    </message>
</context>
</TS>
